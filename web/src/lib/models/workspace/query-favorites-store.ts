// A workspace's saved queries, kept in app.db. A started favorite lives in
// memory until it is named and saved.
import { gettableWritable } from '$lib/models/gettable-stores';
import type { AppDb } from '$lib/models/app-db';
import type { VeltraneResult } from '$lib/models/result';

export interface QueryFavorite {
  id: string;
  name: string;
  query: string;
  updatedAt: Date;
  connId: string;
}

export interface QueryFavoritesState {
  new?: { name: string; query: string; connId: string };
  favorites: QueryFavorite[];
  sortOrder: 'nameAsc';
}

const fail = (message: string): VeltraneResult<never> => ({ ok: false, error: { message } });
const done: VeltraneResult<null> = { ok: true, data: null };

/** SQLite's CURRENT_TIMESTAMP text is UTC without a zone mark. */
function parseTimestamp(text: string | null): Date {
  return new Date(text ? `${text.replace(' ', 'T')}Z` : NaN);
}

/** Removes a connection's favorites (a step of the connection's removal). */
export async function deleteAllQueryFavoritesForDb(appDb: AppDb, connId: string): Promise<VeltraneResult<null>> {
  const r = await appDb.selectAsObjects('DELETE FROM query_favorites WHERE conn_id = ?', [connId]);
  return r.ok ? done : fail(r.error.message);
}

export async function makeQueryFavoritesStore(workspace: { id: string }, appDb: AppDb) {
  const state = gettableWritable<QueryFavoritesState>({ favorites: [], sortOrder: 'nameAsc' });

  async function refresh(): Promise<VeltraneResult<null>> {
    const r = await appDb.selectAsObjects(
      'SELECT id as id, name as name, query as query, updated_at as updatedAt, conn_id as connId FROM query_favorites ' +
        'WHERE conn_id IN (SELECT conn_id FROM connections WHERE workspace_id = ?) ORDER BY name',
      [workspace.id]
    );
    if (!r.ok) return fail(r.error.message);
    const favorites = r.data.rows.map((row) => ({
      id: String(row.id),
      name: row.name ?? '',
      query: row.query ?? '',
      updatedAt: parseTimestamp(row.updatedAt),
      connId: row.connId ?? ''
    }));
    state.update((s) => ({ ...s, favorites }));
    return done;
  }

  async function write(query: string, values: (string | null)[]): Promise<VeltraneResult<null>> {
    const r = await appDb.selectAsObjects(query, values);
    return r.ok ? done : fail(r.error.message);
  }

  async function thenRefresh(r: VeltraneResult<null>) {
    return r.ok ? refresh() : r;
  }

  const store = {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    addFavorite(query: string, connId: string) {
      state.update((s) => ({ ...s, new: { name: 'Untitled query', query, connId } }));
    },
    setNewName(name: string) {
      state.update((s) => (s.new ? { ...s, new: { ...s.new, name } } : s));
    },
    async saveNewFavorite(): Promise<VeltraneResult<null>> {
      const started = state.value.new;
      if (!started) return fail('No favorite has been started');
      const r = await write('INSERT INTO query_favorites (name, query, conn_id) VALUES (?, ?, ?)', [
        started.name,
        started.query,
        started.connId
      ]);
      if (!r.ok) return r;
      state.update((s) => ({ ...s, new: undefined }));
      return refresh();
    },
    async updateFavorite(args: { id: string; name?: string; query?: string }): Promise<VeltraneResult<null>> {
      const sets: string[] = [];
      const values: string[] = [];
      if (args.name) (sets.push('name = ?'), values.push(args.name));
      if (args.query) (sets.push('query = ?'), values.push(args.query));
      sets.push('updated_at = CURRENT_TIMESTAMP');
      return thenRefresh(await write(`UPDATE query_favorites SET ${sets.join(', ')} WHERE id = ?`, [...values, args.id]));
    },
    async deleteFavorite(args: { id: string }): Promise<VeltraneResult<null>> {
      return thenRefresh(await write('DELETE FROM query_favorites WHERE id = ?', [args.id]));
    },
    async getFavorite(args: { id: string }): Promise<VeltraneResult<{ query: string; connId: string }>> {
      const r = await appDb.selectAsObjects('SELECT query as query, conn_id as connId FROM query_favorites WHERE id = ?', [args.id]);
      if (!r.ok) return fail(r.error.message);
      const row = r.data.rows[0];
      if (!row) return fail(`Favorite ${args.id} not found`);
      return { ok: true, data: { query: row.query ?? '', connId: row.connId ?? '' } };
    },
    refresh
  };
  await refresh();
  return store;
}

export type QueryFavoritesStore = Awaited<ReturnType<typeof makeQueryFavoritesStore>>;
