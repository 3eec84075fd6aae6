// The connection forms' rules and the workspace store's changes to
// workspaces and saved connections, over the fake bridge.
import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '../fake_bridge';
import { NativeCommands } from '$lib/models/commands';
import { connectionSubtitle, normalizeSqlIdentifierName, parsePortText, serverDetails, serverFormValues, type ServerFormValues } from '$lib/models/db/connection-form';
import { createWorkspacesStore } from '$lib/components/connections/connections-store';
import { deleteAllQueryFavoritesForDb } from '$lib/models/workspace/query-favorites-store';

const form = (over: Partial<ServerFormValues> = {}): ServerFormValues => ({ ...serverFormValues('postgresql'), name: 'N', database: 'd', ...over });

describe('server form details', () => {
  it.each([
    ['abc', undefined],
    ['5433x', 5433],
    ['  +42', 42],
    ['-1', -1],
    ['', undefined],
    ['x5432', undefined]
  ])('reads the port %j as %j', (text, port) => {
    expect(parsePortText(text)).toBe(port);
  });

  it.each([
    [{ type: 'postgresql' as const, variant: undefined }, 5432],
    [{ type: 'postgresql' as const, variant: 'cockroachdb' }, 26257],
    [{ type: 'mysql' as const, variant: undefined }, 3306]
  ])('sends empty host and port of %j as 127.0.0.1:%i', (kind, port) => {
    const r = serverDetails(kind, form());
    expect(r.ok && [r.data.host, r.data.port, r.data.variant]).toEqual(['127.0.0.1', port, kind.variant]);
  });

  it('refuses ports that do not begin with an integer', () => {
    expect(serverDetails({ type: 'postgresql' }, form({ port: 'abc' }))).toEqual({ ok: false, error: 'Port must be an integer.' });
    expect(serverDetails({ type: 'postgresql' }, form({ sshPort: 'ssh' }))).toEqual({ ok: false, error: 'SSH Port must be an integer.' });
  });

  it('keeps hidden SSH fields, drops blank optional secrets but not a blank database password', () => {
    const r = serverDetails(
      { type: 'postgresql' },
      form({ sshTunnelEnabled: false, sshHost: 'jump', sshUser: 'me', sslpassword: '   ', password: '   ', user: '' })
    );
    if (!r.ok) throw new Error(r.error);
    expect(r.data).toMatchObject({ ssh_tunnel_enabled: false, ssh_host: 'jump', ssh_user: 'me', password: '   ', sslmode: 'prefer' });
    expect(r.data).not.toHaveProperty('sslpassword', expect.anything());
    expect(r.data.user).toBeUndefined();
    expect(r.data.ssh_port).toBeUndefined();
  });

  it.each([
    [{ type: 'postgresql', name: 'p', host: 'db.example', port: 5433, database: 'shop' }, 'db.example:5433 - shop'],
    [{ type: 'mysql', name: 'm', host: '10.0.0.2', port: 3306, database: '' }, '10.0.0.2:3306 - '],
    [{ type: 'sqlite', name: 's', path: '/data/notes.db', host: 'ignored' }, '/data/notes.db'],
    [{ type: 'duckdb', name: 'd', path: '/data/x.duckdb' }, '/data/x.duckdb'],
    [{ type: 'chdb', name: 'c', path: '/data/wh' }, '/data/wh'],
    [{ type: 'duckdb', name: 'mem', in_memory: true }, '']
  ] as const)('shows %j under its name as %j', (details, line) => {
    expect(connectionSubtitle(details)).toBe(line);
  });

  it('normalises names for file proposals', () => {
    expect(normalizeSqlIdentifierName('  My Sales DB (2024) ')).toBe('my_sales_db_2024');
  });
});

describe('workspaces store', () => {
  let fake: FakeBridge;
  let rows: Record<string, string | null>[];
  const invoked = (name: string) => fake.calls.filter((c) => c.kind === 'invoke' && c.name === name);

  async function start(handlers: Record<string, FakeHandler> = {}) {
    fake = installFakeBridge(window, {
      handlers: {
        select_internal: (a) => {
          const q = String(a.query);
          if (q.includes('FROM connections')) return { columns: [], rows };
          if (q.includes('FROM workspaces')) return { columns: [], rows: [{ id: 'w1', name: 'One' }, { id: 'w2', name: 'Two' }] };
          return { columns: [], rows: [] };
        },
        execute_batch: () => null,
        ...handlers
      }
    });
    const store = createWorkspacesStore({ commands: new NativeCommands() });
    await store.init();
    return store;
  }

  beforeEach(() => {
    rows = [
      { conn_id: 'b', name: 'beta', type_: 'sqlite', extra_data: '{"path":"/b"}', workspace_id: 'w1' },
      { conn_id: 'a', name: 'Alpha', type_: 'sqlite', extra_data: '{"path":"/a"}', workspace_id: 'w1' },
      { conn_id: 'c', name: 'gamma', type_: 'chdb', extra_data: '{"path":"/c"}', workspace_id: 'w2' }
    ];
  });

  it('loads connections into their workspaces, sorted by name, all disconnected', async () => {
    const store = await start();
    const [one, two] = store.value.workspaces;
    expect(one.connections.map((c) => c.db.name)).toEqual(['Alpha', 'beta']);
    expect(two.connections.map((c) => c.db.constructor.name)).toEqual(['DatabaseChdb']);
    expect(one.connections.some((c) => c.db.isConnected())).toBe(false);
    expect(invoked('connect')).toEqual([]);
  });

  it('refuses a sessiondb_ name before any native call', async () => {
    const store = await start();
    const r = await store.addConnection({ type: 'sqlite', name: 'sessiondb_x', path: '/x' }, 'w1', 'op');
    expect(r).toEqual({ ok: false, error: "Name must not start with 'sessiondb_'." });
    expect(invoked('create_or_update_connection')).toEqual([]);
  });

  it('renames with bound values and keeps the new name when the update fails', async () => {
    const store = await start({
      select_internal: (a) => {
        const q = String(a.query);
        if (q.startsWith('UPDATE')) throw 'database is locked';
        if (q.includes('FROM workspaces')) return { columns: [], rows: [{ id: 'w1', name: 'One' }] };
        return { columns: [], rows: [] };
      }
    });
    const r = await store.updateWorkspaceName('w1', "Bob's'); DROP TABLE x; --");
    expect(r).toEqual({ ok: false, error: { message: 'database is locked' } });
    const update = invoked('select_internal').find((c) => String((c.args as { query: string }).query).startsWith('UPDATE'));
    expect(update?.args).toMatchObject({ query: 'UPDATE workspaces SET name = $1 WHERE id = $2', bindValues: ["Bob's'); DROP TABLE x; --", 'w1'] });
    expect(store.value.workspaces[0].name).toBe("Bob's'); DROP TABLE x; --");
  });

  it('keeps a connection whose rows cannot be deleted, and reports it', async () => {
    const store = await start({
      execute_batch: (a) => {
        if (String(a.query).includes('DELETE FROM connections')) throw 'database is locked';
        return null;
      }
    });
    const ws = store.value.workspaces[0];
    const r = await store.deleteConnection(ws.connections[0].db, 'w1');
    expect(r).toEqual({ ok: false, error: 'Could not delete the connection: database is locked' });
    expect(store.value.workspaces[0].connections).toHaveLength(2);
    expect(invoked('delete_saved_connection')).toEqual([]);
  });

  it('drops a removed connection from the sources attached to the workspace\'s chDB connections, and its favorites', async () => {
    rows.push({ conn_id: 'd', name: 'delta', type_: 'chdb', extra_data: '{"path":"/d"}', workspace_id: 'w1' });
    const queries: string[] = [];
    const store = await start({
      select_internal: (a) => {
        const q = String(a.query);
        queries.push(q);
        if (q.includes('FROM connections')) return { columns: [], rows };
        if (q.includes('FROM workspaces')) return { columns: [], rows: [{ id: 'w1', name: 'One' }] };
        return { columns: [], rows: [] };
      },
      delete_saved_connection: () => null,
      delete_keyring_password: () => null
    });
    store.addConnectionRemovalStep((db) => deleteAllQueryFavoritesForDb(new NativeCommands().appDb, db.connId));
    const [alpha, , delta] = store.value.workspaces[0].connections;
    const file = { id: 's2', type: 'file', path: '/f.csv' };
    delta.db.externalSources.set([{ id: 's1', type: 'sqlite', conn: alpha.db }, file]);
    expect(await store.deleteConnection(alpha.db, 'w1')).toEqual({ ok: true, data: null });
    expect(get(delta.db.externalSources)).toEqual([file]);
    expect(queries).toContain('DELETE FROM query_favorites WHERE conn_id = ?');
  });

  it('removes the open workspace with its connections and variables, returning to no selection', async () => {
    const batches: string[] = [];
    const store = await start({
      execute_batch: (a) => (batches.push(String(a.query)), null),
      delete_saved_connection: () => null,
      delete_keyring_password: () => null
    });
    store.selectWorkspace('w1');
    const r = await store.deleteWorkspace(store.value.workspaces[0]);
    expect(r).toEqual({ ok: true, data: null });
    expect(invoked('delete_saved_connection').map((c) => (c.args as { connId: string }).connId)).toEqual(['a', 'b']);
    const variables = batches.findIndex((b) => b.includes('DELETE FROM notebook_environment_variables'));
    const workspace = batches.findIndex((b) => b.includes('DELETE FROM workspaces'));
    expect(variables).toBeGreaterThan(-1);
    expect(workspace).toBeGreaterThan(variables);
    expect(store.value.selectedWorkspaceId).toBeUndefined();
    expect(store.value.workspaces.map((w) => w.id)).toEqual(['w2']);
  });

  it('adds a connection that comes back connected at the end of its workspace', async () => {
    const store = await start({
      create_or_update_connection: () => ({ connId: 'n', details: { type: 'sqlite', name: 'Aardvark', path: '/n', has_password: false } })
    });
    const r = await store.addConnection({ type: 'sqlite', name: 'Aardvark', path: '/n' }, 'w1', 'op');
    expect(r.ok && r.data.db.isConnected()).toBe(true);
    expect(get(store).workspaces[0].connections.map((c) => c.db.name)).toEqual(['Alpha', 'beta', 'Aardvark']);
  });
});
