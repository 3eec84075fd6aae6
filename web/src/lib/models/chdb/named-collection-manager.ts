// The named-collection document of one chDB connection: one collection per
// aliased source, holding the credentials the engine needs so that no
// secret ever stands in SQL text. The document is secret itself: it is only
// ever handed to the engine, never logged.
import type { AliasedSource, ExternalSource } from '../external-sources/types';
import { hasAlias } from '../external-sources/types';

type PropertyValue = string | number | undefined;
type Properties = [string, PropertyValue][];

export function escapeXml(text: string): string {
  return text
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll("'", '&apos;')
    .replaceAll('"', '&quot;');
}

const nonEmpty = (v: string | undefined) => (v !== undefined && v !== '' ? v : undefined);

export function collectionProperties(source: AliasedSource, password: string | undefined): Properties {
  if (source.type === 'postgresql') {
    const d = source.conn.info.details as Record<string, unknown>;
    const port = d.port;
    return [
      ['user', d.user as string | undefined],
      ['host', d.host as string | undefined],
      ['port', typeof port === 'number' ? port : typeof port === 'string' && port !== '' ? Number(port) : undefined],
      ['database', d.database as string | undefined],
      ['password', password ?? '']
    ];
  }
  const props: Properties = [['url', source.path]];
  for (const [name, value] of [
    ['format', source.format],
    ['access_key_id', source.accessKeyId],
    ['compression', source.compression],
    ['structure', source.structure],
    ['secret_access_key', password]
  ] as [string, string | undefined][]) {
    if (nonEmpty(value) !== undefined) props.push([name, value]);
  }
  return props;
}

export interface NamedCollectionDeps {
  /** The password a collection needs: prompts when the keychain cannot give it. */
  loadPassword(source: AliasedSource): Promise<string | undefined>;
  send(xml: string): Promise<void>;
}

function documentOf(collections: Map<string, Properties>): string {
  let xml = '<clickhouse><named_collections>';
  for (const [name, props] of collections) {
    xml += `<${escapeXml(name)}>`;
    for (const [prop, value] of props) {
      if (value === undefined) continue;
      xml += `<${escapeXml(prop)}>${typeof value === 'number' ? String(value) : escapeXml(value)}</${escapeXml(prop)}>`;
    }
    xml += `</${escapeXml(name)}>`;
  }
  return xml + '</named_collections></clickhouse>';
}

/**
 * The collections an engine was last given. A change is sent first and kept
 * only once the send succeeded, so a failed attach or detach leaves the
 * document as the engine still has it.
 */
export class NamedCollectionManager {
  private collections = new Map<string, Properties>();
  constructor(private readonly deps: NamedCollectionDeps) {}

  private build(source: AliasedSource, password: string | undefined) {
    this.collections.set(source.alias, collectionProperties(source, password));
  }

  toXml(): string {
    return documentOf(this.collections);
  }

  /** Sends the document with `alias` replaced by `props` (at the end) or removed. */
  private async change(alias: string, props: Properties | undefined) {
    const next = new Map(this.collections);
    next.delete(alias);
    if (props) next.set(alias, props);
    await this.deps.send(documentOf(next));
    this.collections = next;
  }

  async buildAll(sources: ExternalSource[]): Promise<string> {
    for (const s of sources) {
      if (!hasAlias(s)) continue;
      this.build(s, await this.deps.loadPassword(s));
    }
    return this.toXml();
  }

  addNamedCollection(source: AliasedSource, password: string | undefined): Promise<void> {
    return this.change(source.alias, collectionProperties(source, password));
  }

  dropNamedCollection(source: AliasedSource): Promise<void> {
    return this.change(source.alias, undefined);
  }
}
