// SQL completion: the native completion information (which tables the query
// mentions, what fits at the cursor) combined with the connection's entity
// tree, keywords and functions. Pure: the editor's provider maps the result
// to its own suggestion records.
import type { CompletionInfo } from '$lib/models/native-types';
import type { Dialect } from '$lib/models/commands';
import type { DbType } from '@veltrane/shared';
import type {
  Catalog as EntityCatalog,
  CatalogEntity as EntityTable,
  CatalogSchema as EntitySchema
} from '$lib/models/db/clients/catalog-queries';
import type { EntitiesState } from '$lib/components/connections/entities-store';

export type SuggestionKind = 'column' | 'table' | 'view' | 'schema' | 'star' | 'keyword' | 'function';

export interface SqlSuggestion {
  label: string;
  insertText: string;
  kind: SuggestionKind;
  detail?: string;
  documentation?: string;
  sortText: string;
  filterText?: string;
}

export interface ResolvedTable {
  catalog: EntityCatalog;
  schema: EntitySchema;
  table: EntityTable;
}
interface Resolved {
  catalogs: EntityCatalog[];
  schemas: { catalog: EntityCatalog; schema: EntitySchema }[];
  tables: ResolvedTable[];
}
type Kinds = { catalogs?: boolean; schemas?: boolean; tables?: boolean };

/** Resolves a dotted name in a lower-cased tree, ignoring case; results carry the real names. */
export function resolveDottedName(tree: EntitiesState, parts: string[], kinds: Kinds): Resolved {
  const out: Resolved = { catalogs: [], schemas: [], tables: [] };
  const p = parts.map((s) => s.toLowerCase());
  const catalogs = Object.values(tree.catalogs);
  const maxParts = tree.hasCatalogs ? 3 : 2;
  if (p.length === 0 || p.length > maxParts) return out;

  const tablesIn = (catalog: EntityCatalog, schema: EntitySchema, name: string) => {
    const table = schema.entities[name];
    if (table) out.tables.push({ catalog, schema, table });
  };
  const tableAnywhere = (name: string, inCatalogs: EntityCatalog[]) => {
    for (const c of inCatalogs) for (const s of Object.values(c.schemas)) tablesIn(c, s, name);
  };
  const schemaIn = (catalog: EntityCatalog, name: string) => {
    const schema = catalog.schemas[name];
    if (schema) out.schemas.push({ catalog, schema });
  };

  if (!tree.hasCatalogs) {
    if (p.length === 2) {
      if (kinds.tables) for (const c of catalogs) {
        const s = c.schemas[p[0]];
        if (s) tablesIn(c, s, p[1]);
      }
    } else {
      if (kinds.schemas) for (const c of catalogs) schemaIn(c, p[0]);
      if (kinds.tables) tableAnywhere(p[0], catalogs);
    }
    return out;
  }
  if (p.length === 3) {
    const c = tree.catalogs[p[0]];
    const s = c?.schemas[p[1]];
    if (kinds.tables && c && s) tablesIn(c, s, p[2]);
  } else if (p.length === 2) {
    const c = tree.catalogs[p[0]];
    if (kinds.schemas && c) schemaIn(c, p[1]);
    if (kinds.tables) for (const cat of catalogs) {
      const s = cat.schemas[p[0]];
      if (s) tablesIn(cat, s, p[1]);
    }
  } else {
    if (kinds.catalogs && tree.catalogs[p[0]]) out.catalogs.push(tree.catalogs[p[0]]);
    if (kinds.schemas) for (const c of catalogs) schemaIn(c, p[0]);
    if (kinds.tables) tableAnywhere(p[0], catalogs);
  }
  return out;
}

export interface MentionedTable extends ResolvedTable {
  alias?: string;
}

export function mentionedTables(info: CompletionInfo, tree: EntitiesState): MentionedTable[] {
  return info.identifiers.flatMap(({ identifier, alias }) =>
    resolveDottedName(tree, identifier, { tables: true }).tables.map((t) => ({ ...t, alias: alias ?? undefined }))
  );
}

export interface CompletionContext {
  /** The connection's tree with its real keys (keywords and functions included). */
  entities: EntitiesState;
  /** The same tree with lower-cased keys, for lookups. */
  lowercase: EntitiesState;
  quote: (name: string) => string;
}

const byLabel = (a: SqlSuggestion, b: SqlSuggestion) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);
const entityKind = (t: EntityTable): SuggestionKind => (t.type === 'view' ? 'view' : 'table');
const entityWord = (t: EntityTable) => (t.type === 'view' ? 'View' : 'Table');
const sameTable = (a: ResolvedTable, b: ResolvedTable) =>
  a.catalog.name === b.catalog.name && a.schema.name === b.schema.name && a.table.name === b.table.name;

function tableNaming(ctx: CompletionContext, t: ResolvedTable) {
  const withCatalog = ctx.entities.hasCatalogs && Object.keys(ctx.entities.catalogs).length > 1;
  const parts = withCatalog ? [t.catalog.name, t.schema.name, t.table.name] : [t.schema.name, t.table.name];
  const filterParts = [t.table.name, `${t.schema.name}.${t.table.name}`];
  if (ctx.entities.hasCatalogs) filterParts.push(`${t.catalog.name}.${t.schema.name}.${t.table.name}`);
  return { identifier: parts.map(ctx.quote).join('.'), filterText: filterParts.join(' ') };
}

function tableSuggestion(ctx: CompletionContext, t: MentionedTable, group: number): SqlSuggestion {
  const { identifier, filterText } = tableNaming(ctx, t);
  if (t.alias) {
    return {
      label: t.alias,
      insertText: t.alias,
      kind: entityKind(t.table),
      detail: `${identifier} - ${entityWord(t.table)}`,
      filterText: `${t.alias} ${filterText}`,
      sortText: `${group}`
    };
  }
  return { label: identifier, insertText: identifier, kind: entityKind(t.table), detail: entityWord(t.table), filterText, sortText: `${group}` };
}

function allTables(ctx: CompletionContext, group: number, which: 'all' | 'table' | 'view', skip: ResolvedTable[] = []) {
  const out: SqlSuggestion[] = [];
  for (const catalog of Object.values(ctx.entities.catalogs))
    for (const schema of Object.values(catalog.schemas))
      for (const table of Object.values(schema.entities)) {
        if (which !== 'all' && (table.type ?? 'table') !== which) continue;
        const t = { catalog, schema, table };
        if (skip.some((m) => sameTable(m, t))) continue;
        out.push(tableSuggestion(ctx, t, group));
      }
  return out;
}

/** The prefix written before each column of a mentioned table ("" when only one table is mentioned). */
function columnPrefix(ctx: CompletionContext, t: MentionedTable, all: MentionedTable[]): string {
  if (all.length <= 1) return '';
  if (t.alias) return `${ctx.quote(t.alias)}.`;
  const unaliased = all.filter((m) => !m.alias && m !== t);
  const nameClash = unaliased.some((m) => m.table.name === t.table.name);
  const schemaClash = unaliased.some((m) => m.table.name === t.table.name && m.schema.name === t.schema.name);
  let parts = [t.table.name];
  if (nameClash) parts = [t.schema.name, t.table.name];
  if (nameClash && schemaClash && ctx.entities.hasCatalogs) parts = [t.catalog.name, t.schema.name, t.table.name];
  return `${parts.map(ctx.quote).join('.')}.`;
}

function columnSuggestions(ctx: CompletionContext, mentioned: MentionedTable[], group: number, forSelect: boolean) {
  const stars: SqlSuggestion[] = [];
  const columns: SqlSuggestion[] = [];
  for (const t of mentioned) {
    const prefix = columnPrefix(ctx, t, mentioned);
    const owner = prefix ? prefix.slice(0, -1) : t.table.name;
    if (forSelect && mentioned.length > 1) {
      stars.push({ label: `${prefix}*`, insertText: `${prefix}*`, kind: 'star', detail: owner, sortText: `${group}_1` });
    }
    for (const c of Object.values(t.table.columns)) {
      const text = prefix + ctx.quote(c.name);
      columns.push({
        label: text,
        insertText: text,
        kind: 'column',
        detail: `${c.dataType} - ${owner}`,
        sortText: forSelect ? `${group}_2` : `${group}`
      });
    }
  }
  const head: SqlSuggestion[] = forSelect ? [{ label: '*', insertText: '*', kind: 'star', sortText: `${group}_0` }] : [];
  return [...head, ...stars.sort(byLabel), ...columns.sort(byLabel)];
}

function keywordsAndFunctions(ctx: CompletionContext, group: number): SqlSuggestion[] {
  const keywords = ctx.entities.keywords.map<SqlSuggestion>((k) => ({
    label: k.name,
    insertText: k.name,
    kind: 'keyword',
    detail: 'Keyword',
    filterText: k.name.toLowerCase(),
    sortText: k.priority === '1' ? `${group}_0` : `${group}_2_${k.priority}`
  }));
  const functions = ctx.entities.functions.map<SqlSuggestion>((f) => {
    const documentation = f.documentation?.trim();
    return {
      label: f.name,
      insertText: f.name,
      kind: 'function',
      detail: f.description?.trim() || 'Function',
      documentation: documentation || undefined,
      sortText: `${group}_1`
    };
  });
  return [...keywords, ...functions];
}

function dottedSuggestions(ctx: CompletionContext, parts: string[], mentioned: MentionedTable[]): SqlSuggestion[] {
  if (parts.length === 1) {
    const aliased = mentioned.find((m) => m.alias && m.alias.toLowerCase() === parts[0].toLowerCase());
    if (aliased) {
      const columns = Object.values(aliased.table.columns)
        .map<SqlSuggestion>((c) => ({ label: c.name, insertText: ctx.quote(c.name), kind: 'column', detail: c.dataType, sortText: '1' }))
        .sort(byLabel);
      return [{ label: '*', insertText: '*', kind: 'star', sortText: '0' }, ...columns];
    }
  }
  const found = resolveDottedName(ctx.lowercase, parts, {
    catalogs: ctx.entities.hasCatalogs,
    schemas: true,
    tables: true
  });
  const schemas = found.catalogs.flatMap((c) =>
    Object.values(c.schemas).map<SqlSuggestion>((s) => ({
      label: s.name,
      insertText: ctx.quote(s.name),
      kind: 'schema',
      detail: 'Schema',
      sortText: '0'
    }))
  );
  const tables = found.schemas.flatMap(({ schema }) =>
    Object.values(schema.entities).map<SqlSuggestion>((t) => ({
      label: t.name,
      insertText: ctx.quote(t.name),
      kind: entityKind(t),
      detail: entityWord(t),
      sortText: '1'
    }))
  );
  const columns = found.tables.flatMap(({ table }) =>
    Object.values(table.columns).map<SqlSuggestion>((c) => ({
      label: c.name,
      insertText: ctx.quote(c.name),
      kind: 'column',
      detail: c.dataType,
      sortText: '2'
    }))
  );
  return [...schemas.sort(byLabel), ...tables.sort(byLabel), ...columns.sort(byLabel)];
}

/** The suggestions for one completion request, in the editor's order. */
export function sqlSuggestions(info: CompletionInfo, ctx: CompletionContext): SqlSuggestion[] {
  // Lookups go through the lower-cased tree but answer with the real records.
  const mentioned = mentionedTables(info, ctx.lowercase);
  const dotted = info.suggest_entities_for_identifier;
  if (dotted && dotted.length > 0) return dottedSuggestions(ctx, dotted, mentioned);

  const mentionedSuggestions = (g: number) => mentioned.map((t) => tableSuggestion(ctx, t, g));
  switch (info.preferred_suggestion) {
    case 'Columns':
    case 'ColumnsForSelect':
      return [
        ...columnSuggestions(ctx, mentioned, 0, info.preferred_suggestion === 'ColumnsForSelect'),
        ...mentionedSuggestions(1),
        ...allTables(ctx, 2, 'all', mentioned),
        ...keywordsAndFunctions(ctx, 3)
      ];
    case 'TablesAndViews':
      return [...allTables(ctx, 0, 'all'), ...keywordsAndFunctions(ctx, 1)];
    case 'Tables':
      return allTables(ctx, 0, 'table');
    case 'Views':
      return allTables(ctx, 0, 'view');
    case 'None':
      return [];
    case 'Unknown':
    default:
      return [...mentionedSuggestions(0), ...allTables(ctx, 1, 'all', mentioned), ...keywordsAndFunctions(ctx, 2)];
  }
}

/** The dialect sent with a completion request for an engine. */
export function dialectForDbType(type: DbType): Dialect {
  return type === 'chdb' ? 'clickhouse' : type;
}
