import { beforeEach, describe, expect, it, vi } from 'vitest';

// Which connection has edits under which client is the only input the refresh
// rule reads; the confirmation dialog answers as each case says.
const edits = new Set<string>();
const confirm = vi.fn();
vi.mock('$lib/models/workspace/workspace-sources', () => ({
  pendingEdits: { hasEdits: (c: { db: { connId: string } }, clientId?: string) => edits.has(`${c.db.connId}/${clientId ?? ''}`) }
}));
vi.mock('$lib/models/global-modals', () => ({ showConfirmDialog: (o: unknown) => confirm(o), showErrorModal: vi.fn() }));

import { refreshWorkspace } from '$lib/models/workspace/workspace-actions';
import type { ConnectionData } from '$lib/components/connections/connections-store';

const conn = (connId: string) => ({ db: { connId } }) as unknown as ConnectionData;
const shop = conn('shop');
const session = conn('session');
// A notebook as the selected tab: its session database first, the workspace's connections under the notebook's client.
const notebookScope = { conns: [session, shop], clientIdOf: (c: ConnectionData) => (c === session ? undefined : 'doc1') };

describe('refreshing the workspace', () => {
  beforeEach(() => {
    edits.clear();
    confirm.mockReset();
  });

  it.each([
    ['no edits anywhere', [], undefined, true],
    ["edits of the notebook's own client, declined", ['shop/doc1'], false, false],
    ["edits of the notebook's session database, confirmed", ['session/'], true, true],
    // Edits of the default client are not those of the notebook in view.
    ['edits of a client outside the scope', ['shop/'], undefined, true]
  ] as const)('with %s', async (_case, withEdits, confirmed, refreshed) => {
    for (const e of withEdits) edits.add(e);
    confirm.mockResolvedValue({ confirmed });
    const refresh = vi.fn();
    const discard = vi.fn();
    const done = await refreshWorkspace({ conns: [shop], considered: notebookScope, refresh, discard });

    expect(confirm).toHaveBeenCalledTimes(confirmed === undefined ? 0 : 1);
    if (confirmed !== undefined) {
      expect(confirm.mock.calls[0][0]).toMatchObject({ title: 'Refresh and discard changes?', description: 'All uncommitted changes will be discarded.' });
    }
    expect(done).toBe(refreshed);
    expect(discard).toHaveBeenCalledTimes(confirmed ? 1 : 0);
    expect(refresh.mock.calls).toEqual(refreshed ? [[shop]] : []);
  });
});
