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

export class NamedCollectionManager {
  private readonly collections = new Map<string, Properties>();
  constructor(private readonly deps: NamedCollectionDeps) {}

  private build(source: AliasedSource, password: string | undefined) {
    this.collections.set(source.alias, collectionProperties(source, password));
  }

  toXml(): string {
    let xml = '<clickhouse><named_collections>';
    for (const [name, props] of this.collections) {
      xml += `<${escapeXml(name)}>`;
      for (const [prop, value] of props) {
        if (value === undefined) continue;
        xml += `<${escapeXml(prop)}>${typeof value === 'number' ? String(value) : escapeXml(value)}</${escapeXml(prop)}>`;
      }
      xml += `</${escapeXml(name)}>`;
    }
    return xml + '</named_collections></clickhouse>';
  }

  async buildAll(sources: ExternalSource[]): Promise<string> {
    for (const s of sources) {
      if (!hasAlias(s)) continue;
      this.build(s, await this.deps.loadPassword(s));
    }
    return this.toXml();
  }

  async addNamedCollection(source: AliasedSource, password: string | undefined): Promise<void> {
    this.build(source, password);
    await this.deps.send(this.toXml());
  }

  async dropNamedCollection(source: AliasedSource): Promise<void> {
    this.collections.delete(source.alias);
    await this.deps.send(this.toXml());
  }
}
