// The "Add context" menu and the "@" popup: a browsable list of the
// workspace's databases down to single tables, saved queries, notebooks and
// consoles, searchable with a fuzzy match. Rebuilt from the workspace on
// every reset, open and search.
import { gettableWritable } from '$lib/models/gettable-stores';
import type { QueryTabQuery } from '$lib/components/connections/queries-store';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { makeItem, type ContextItem, type FavoriteRef } from './context-items';

export type MenuIcon = 'group' | 'database' | 'catalog' | 'schema' | 'table' | 'view' | 'favorite' | 'notebook' | 'console';

export interface MenuItem {
  id: string;
  title: string;
  metaText?: string;
  aiText?: string;
  searchText: string;
  searchPriority: number;
  searchCategory: string;
  hideInSearch?: boolean;
  icon: MenuIcon;
  open?: () => MenuStage;
  items?: () => ContextItem[];
}

export type MenuStage =
  | { stage: 'initial' }
  | { stage: 'favorites' }
  | { stage: 'database_overview' }
  | { stage: 'notebooks' }
  | { stage: 'sql_consoles' }
  | { stage: 'database'; conn: ConnectionData }
  | { stage: 'database_catalog'; conn: ConnectionData; catalog: string }
  | { stage: 'database_schema'; conn: ConnectionData; catalog: string; schema: string; severalCatalogs: boolean };

export interface MenuState {
  at: MenuStage;
  title?: string;
  groups: { title?: string; items: MenuItem[] }[];
  searching: boolean;
}

export interface MenuSources {
  connections(): ConnectionData[];
  favorites(): FavoriteRef[];
  consoles(): QueryTabQuery[];
  notebooks(): { id: string; name?: string }[];
}

const q = (s: string) => `\`${s}\``;

function catalogsOf(conn: ConnectionData) {
  return Object.values(conn.db.entitiesStore.value?.catalogs ?? {});
}

function schemaItems(conn: ConnectionData, catalog: string, severalCatalogs: boolean): MenuItem[] {
  const c = conn.db.entitiesStore.value?.catalogs[catalog];
  const n = conn.db.name;
  return Object.values(c?.schemas ?? {}).map((s) => ({
    id: makeItem.schema(conn, catalog, s.name).id,
    title: s.name,
    metaText: catalog ? `${n} - ${catalog}` : n,
    aiText: `schema ${q(s.name)} of catalog ${q(catalog)} of database ${q(n)}`,
    searchText: catalog ? `${n}.${catalog}.${s.name}` : `${n}.${s.name}`,
    searchPriority: 2,
    searchCategory: 'schemas',
    icon: 'schema',
    open: () => ({ stage: 'database_schema', conn, catalog, schema: s.name, severalCatalogs }),
    items: () => [makeItem.schema(conn, catalog, s.name)]
  }));
}

function groupTitle(at: Extract<MenuStage, { stage: 'database_schema' }>) {
  const n = at.conn.db.name;
  return at.catalog ? `${n} - ${at.catalog} - ${at.schema}` : `${n} - ${at.schema}`;
}

function stageContent(at: MenuStage, src: MenuSources): Omit<MenuState, 'searching'> {
  switch (at.stage) {
    case 'initial': {
      const group = (id: string, title: string, stage: MenuStage, items: () => ContextItem[]): MenuItem => ({
        id,
        title,
        searchText: title,
        searchPriority: 100,
        searchCategory: '',
        hideInSearch: true,
        icon: 'group',
        open: () => stage,
        items
      });
      return {
        at,
        groups: [
          {
            items: [
              group('databases', 'Databases', { stage: 'database_overview' }, () => src.connections().map((c) => makeItem.connection(c))),
              group('favorites', 'Favorites', { stage: 'favorites' }, () => src.favorites().map((f) => makeItem.favorite(f))),
              group('notebooks', 'Notebooks', { stage: 'notebooks' }, () =>
                src.notebooks().map((n) => makeItem.notebook(n.id, n.name || 'Untitled'))
              ),
              group('sql_consoles', 'SQL Consoles', { stage: 'sql_consoles' }, () => src.consoles().map((t) => makeItem.sqlConsole(t)))
            ]
          }
        ]
      };
    }
    case 'database_overview':
      return {
        at,
        title: 'Databases',
        groups: [
          {
            title: 'Databases',
            items: src.connections().map((c) => ({
              id: makeItem.connection(c).id,
              title: c.db.name,
              metaText: 'Database',
              aiText: `database ${q(c.db.name)}`,
              searchText: c.db.name,
              searchPriority: 0,
              searchCategory: 'databases',
              icon: 'database',
              open: () => ({ stage: 'database', conn: c }),
              items: () => [makeItem.connection(c)]
            }))
          }
        ]
      };
    case 'database': {
      const cats = catalogsOf(at.conn);
      const n = at.conn.db.name;
      const items: MenuItem[] =
        cats.length > 1
          ? cats.map((c) => ({
              id: makeItem.catalog(at.conn, c.name).id,
              title: c.name,
              metaText: n,
              aiText: `catalog ${q(c.name)} of database ${q(n)}`,
              searchText: `${n}.${c.name}`,
              searchPriority: 1,
              searchCategory: 'catalogs',
              icon: 'catalog',
              open: () => ({ stage: 'database_catalog', conn: at.conn, catalog: c.name }),
              items: () => [makeItem.catalog(at.conn, c.name)]
            }))
          : cats.length === 1
            ? schemaItems(at.conn, cats[0].name, false)
            : [];
      return { at, title: n, groups: [{ title: n, items }] };
    }
    case 'database_catalog':
      return {
        at,
        title: at.catalog,
        groups: [{ title: `${at.conn.db.name} - ${at.catalog}`, items: schemaItems(at.conn, at.catalog, true) }]
      };
    case 'database_schema': {
      const s = at.conn.db.entitiesStore.value?.catalogs[at.catalog]?.schemas[at.schema];
      const n = at.conn.db.name;
      const meta = groupTitle(at);
      return {
        at,
        title: at.schema,
        groups: [
          {
            title: meta,
            items: Object.values(s?.entities ?? {}).map((e) => {
              const kind = e.type === 'view' ? 'view' : 'table';
              const item = () => makeItem.entity(at.conn, at.catalog, at.schema, e.name, kind);
              return {
                id: item().id,
                title: e.name,
                metaText: meta,
                aiText:
                  `${e.name} (a table/view of schema ${q(at.schema)} ` +
                  `${at.catalog ? `of catalog ${q(at.catalog)} ` : ''}of database ${q(n)})`,
                searchText: [n, at.catalog, at.schema, e.name].filter((p) => p !== '').join('.'),
                searchPriority: 3,
                searchCategory: kind,
                icon: kind,
                items: () => [item()]
              } satisfies MenuItem;
            })
          }
        ]
      };
    }
    case 'sql_consoles':
      return {
        at,
        title: 'SQL Consoles',
        groups: [
          {
            title: 'SQL Consoles',
            items: src.consoles().map((t) => ({
              id: makeItem.sqlConsole(t).id,
              title: t.tabName,
              metaText: 'SQL Console',
              aiText: `SQL console tab titled ${q(t.tabName)}`,
              searchText: t.tabName,
              searchPriority: 0,
              searchCategory: 'sql consoles',
              icon: 'console',
              items: () => [makeItem.sqlConsole(t)]
            }))
          }
        ]
      };
    case 'notebooks':
      return {
        at,
        title: 'Notebooks',
        groups: [
          {
            title: 'Notebooks',
            items: src.notebooks().map((nb) => ({
              id: makeItem.notebook(nb.id, '').id,
              title: nb.name || 'Untitled',
              metaText: 'Notebook',
              aiText: `notebook ${nb.name || 'Untitled'} (nb_${nb.id})`,
              searchText: nb.name || 'Untitled',
              searchPriority: 0,
              searchCategory: 'notebooks',
              icon: 'notebook',
              items: () => [makeItem.notebook(nb.id, nb.name || 'Untitled')]
            }))
          }
        ]
      };
    case 'favorites':
      return {
        at,
        title: 'Favorites',
        groups: [
          {
            title: 'Favorites',
            items: src.favorites().map((f) => ({
              id: makeItem.favorite(f).id,
              title: f.name,
              metaText: 'Favorite',
              aiText: `favorited SQL query titled ${q(f.name)}`,
              searchText: f.name,
              searchPriority: 0,
              searchCategory: 'favorites',
              icon: 'favorite',
              items: () => [makeItem.favorite(f)]
            }))
          }
        ]
      };
  }
}

/** Every item reachable from the initial stage (consoles, favorites, notebooks, connections, catalogs, schemas, tables). */
function allItems(src: MenuSources): MenuItem[] {
  const out: MenuItem[] = [];
  const walk = (at: MenuStage) => {
    for (const g of stageContent(at, src).groups) {
      for (const item of g.items) {
        out.push(item);
        if (item.open) walk(item.open());
      }
    }
  };
  walk({ stage: 'initial' });
  return out;
}

const deaccent = (s: string) => s.normalize('NFD').replace(/\p{M}/gu, '');

interface Score {
  priority: number;
  matched: number;
  inserted: number;
  boundary: number;
  between: number;
  start: number;
}

/** A term matches when its characters appear in order with at most two characters inserted inside it. */
function matchTerm(text: string, term: string, from: number): { start: number; end: number; inserted: number; boundary: number } | undefined {
  const lower = text.toLowerCase();
  const t = term.toLowerCase();
  let best: { start: number; end: number; inserted: number; boundary: number } | undefined;
  for (let s = lower.indexOf(t[0], from); s >= 0; s = lower.indexOf(t[0], s + 1)) {
    let at = s;
    let inserted = 0;
    let ok = true;
    for (let k = 1; k < t.length; k++) {
      const next = lower.indexOf(t[k], at + 1);
      if (next < 0) {
        ok = false;
        break;
      }
      inserted += next - at - 1;
      at = next;
      if (inserted > 2) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    const before = s === 0 ? ' ' : text[s - 1];
    const hard = /[\s\p{P}]/u.test(before) || s === 0;
    const soft = !hard && ((/\p{Ll}/u.test(before) && /\p{Lu}/u.test(text[s])) || /\d/.test(before) !== /\d/.test(text[s]));
    const cand = { start: s, end: at + 1, inserted, boundary: hard ? 1 : soft ? 0.5 : 0 };
    if (!best || cand.inserted < best.inserted || (cand.inserted === best.inserted && cand.boundary > best.boundary)) best = cand;
    if (best.inserted === 0 && best.boundary === 1) break;
  }
  return best;
}

export function fuzzySearch(items: MenuItem[], query: string): MenuItem[] {
  const terms = deaccent(query).trim().split(/\s+/).filter(Boolean);
  const scored: { item: MenuItem; score: Score; text: string }[] = [];
  for (const item of items) {
    if (item.hideInSearch) continue;
    const text = `${item.searchPriority} ${deaccent(item.searchText)} ${item.searchCategory}`.trim();
    let from = 0;
    let prevEnd = -1;
    const score: Score = { priority: item.searchPriority, matched: 0, inserted: 0, boundary: 0, between: 0, start: -1 };
    let ok = true;
    for (const term of terms) {
      const m = matchTerm(text, term, from);
      if (!m) {
        ok = false;
        break;
      }
      if (score.start < 0) score.start = m.start;
      score.matched += term.length;
      score.inserted += m.inserted;
      score.boundary += m.boundary + (m.inserted === 0 ? 1 : 0);
      if (prevEnd >= 0) score.between += m.start - prevEnd;
      prevEnd = m.end;
      from = m.end;
    }
    if (ok) scored.push({ item, score, text });
  }
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  scored.sort(
    (a, b) =>
      a.score.priority - b.score.priority ||
      b.score.matched - a.score.matched ||
      a.score.inserted - b.score.inserted ||
      b.score.boundary - a.score.boundary ||
      a.score.between - b.score.between ||
      a.score.start - b.score.start ||
      collator.compare(a.item.searchText, b.item.searchText)
  );
  return scored.map((s) => s.item);
}

function backOf(at: MenuStage): MenuStage {
  switch (at.stage) {
    case 'database':
      return { stage: 'database_overview' };
    case 'database_catalog':
      return { stage: 'database', conn: at.conn };
    case 'database_schema':
      return at.severalCatalogs ? { stage: 'database_catalog', conn: at.conn, catalog: at.catalog } : { stage: 'database', conn: at.conn };
    default:
      return { stage: 'initial' };
  }
}

export function makeAiChatContextMenuStore(src: MenuSources, add: (item: ContextItem, addedByMention: boolean) => void) {
  const show = (at: MenuStage): MenuState => ({ ...stageContent(at, src), searching: false });
  const state = gettableWritable<MenuState>(show({ stage: 'initial' }));
  let lastStage: MenuStage = { stage: 'initial' };
  const go = (at: MenuStage) => {
    lastStage = at;
    state.set(show(at));
  };
  return {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    open(item: MenuItem) {
      if (item.open) go(item.open());
    },
    goBack() {
      go(backOf(lastStage));
    },
    reset() {
      go({ stage: 'initial' });
    },
    search(text: string) {
      if (text.trim() === '') {
        go(lastStage);
        return;
      }
      const found = fuzzySearch(allItems(src), text);
      // Nothing matched at all: the list stays as it was.
      if (found.length === 0) return;
      state.set({ at: lastStage, title: undefined, groups: [{ items: found }], searching: true });
    },
    getItemById(id: string): MenuItem | undefined {
      return allItems(src).find((i) => i.id === id) ?? stageContent({ stage: 'initial' }, src).groups[0].items.find((i) => i.id === id);
    },
    addItem(item: MenuItem, mention: boolean) {
      for (const i of item.items?.() ?? []) add(i, mention);
    }
  };
}

export type AiChatContextMenuStore = ReturnType<typeof makeAiChatContextMenuStore>;
