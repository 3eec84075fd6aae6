// The fixed list of import sources, with each connector's configuration schema and
// logo loaded only when a screen asks for it.
import sources from 'virtual:etl-sources';
import type { EtlSource, SourceSpec } from './types';

export const etlSources: readonly EtlSource[] = sources;

const specModules = import.meta.glob<SourceSpec>('$etl-data/source-details/*-spec.json', { import: 'default' });
const logoFiles = import.meta.glob<string>('$etl-data/images/*.{svg,png,jpg,jpeg}', { query: '?url', import: 'default' });

const byFileName = <T>(modules: Record<string, T>) =>
  new Map(Object.entries(modules).map(([path, load]) => [path.slice(path.lastIndexOf('/') + 1), load]));
const specByFile = byFileName(specModules);
const logoByFile = byFileName(logoFiles);

export async function loadSourceSpec(sourceId: string): Promise<SourceSpec> {
  const load = specByFile.get(`${sourceId}-spec.json`);
  if (!load) throw new Error(`No connector configuration schema for ${sourceId}`);
  return load();
}

const logoExtensions = ['svg', 'png', 'jpg', 'jpeg'];

/** The logo's address by the row's `icon` file name; none for other kinds of file or no icon. */
export async function loadSourceLogo(icon: string | null | undefined): Promise<string | undefined> {
  if (!icon) return undefined;
  const dot = icon.indexOf('.');
  if (dot < 0) return undefined;
  const name = icon.slice(0, dot);
  const extension = icon.slice(dot + 1);
  if (!logoExtensions.includes(extension)) return undefined;
  const load = logoByFile.get(`${name}.${extension}`);
  return load ? load() : undefined;
}
