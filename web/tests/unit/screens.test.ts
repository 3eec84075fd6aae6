import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installFakeBridge } from '../fake_bridge';
import { initApp, startupRegistry } from '$lib/models/init-app';
import { errorModal, queryModal, showErrorModal, showQueryModal } from '$lib/models/global-modals';
import { emitter } from '$lib/models/emitter';
import { sidebarOpen } from '$lib/components/stores';
import ErrorModal from '$lib/components/modals/ErrorModal.svelte';
import QueryModal from '$lib/components/modals/QueryModal.svelte';
import MainApp from '$lib/components/MainApp.svelte';
import MainIntro from '$lib/components/MainIntro.svelte';
import RichTextEditor from '$lib/components/documents/RichTextEditor.svelte';

installFakeBridge(window);
afterEach(() => {
  cleanup();
  errorModal.set(undefined);
  queryModal.set(undefined);
});

describe('initApp', () => {
  function deps(log: string[], workspacesFail = false) {
    const step = (name: string, fail = false) => async () => {
      log.push(name);
      if (fail) throw new Error(`${name} failed`);
    };
    return {
      settingsStore: { init: step('settings') },
      workspacesStore: { init: step('workspaces', workspacesFail), value: { selectedWorkspaceId: undefined }, onChange: () => () => {} },
      authStore: { init: step('auth') }
    } as unknown as Parameters<typeof initApp>[1];
  }

  it('runs the steps in order and goes on after a workspace failure, which it reports', async () => {
    const log: string[] = [];
    startupRegistry.services.push(() => void log.push('service'));
    startupRegistry.workspaceLoaders.push(async () => void log.push('workspace data'));
    startupRegistry.backgroundJobs.push(async () => void log.push('background'));
    try {
      let initError: Promise<string | undefined> | undefined;
      const all = new Promise<void>((done) => {
        const started = initApp(
          {
            onConnectionStoreInitialized: () => log.push('connections ready'),
            onAllInitialized: () => (log.push('all ready'), done())
          },
          deps(log, true)
        );
        initError = started.initError;
      });
      await all;
      expect(await initError).toBe('workspaces failed');
      expect(log).toEqual([
        'settings',
        'workspaces',
        'connections ready',
        'auth',
        'service',
        'workspace data',
        'background',
        'all ready'
      ]);
    } finally {
      startupRegistry.services.length = 0;
      startupRegistry.workspaceLoaders.length = 0;
      startupRegistry.backgroundJobs.length = 0;
    }
  });
});

describe('error dialog', () => {
  it.each([
    ['detail wins over detailRaw', { detail: ['<i>plain</i>'], detailRaw: ['<b>raw</b>'] }, '<i>plain</i>', '<b>raw</b>'],
    ['detailRaw alone is shown, as text', { detailRaw: ['<img src=x onerror=alert(1)>'] }, '<img src=x onerror=alert(1)>', undefined]
  ])('%s', async (_, opts, shown, hidden) => {
    render(ErrorModal);
    showErrorModal('Query failed\nsecond line', opts);
    await screen.findByText(/Query failed/);
    (await screen.findByText('Details')).click();
    await screen.findByText(shown);
    if (hidden) expect(screen.queryByText(hidden)).toBeNull();
    expect(document.querySelector('img, b, i')).toBeNull();
    expect(screen.getByRole('dialog').textContent).toContain('An error occurred...');
  });

  it('takes the title of a VeltraneError', async () => {
    render(ErrorModal);
    showErrorModal({ message: 'm', title: 'Import failed' });
    await screen.findByText('Import failed');
  });
});

describe('query dialog', () => {
  it.each([
    [['', 'x'], ['EMPTY STRING', 'x']],
    [[], ['No parameters']]
  ])('shows bind values %j', async (bindValues, texts) => {
    render(QueryModal);
    await showQueryModal(Promise.resolve({ sql: 'SELECT $1', bindValues }));
    for (const t of texts) await screen.findByText(t);
  });

  it('shows a failure in red text and closes for an absent result', async () => {
    render(QueryModal);
    await showQueryModal(Promise.reject(new Error('compile failed')));
    await screen.findByText('compile failed');
    await showQueryModal(Promise.resolve(undefined));
    expect(get(queryModal)).toBeUndefined();
  });
});

describe('main screen', () => {
  it('Ctrl+B toggles the sidebar except while typing in the rich-text editor', async () => {
    render(MainApp, { props: { workspace: { id: 'w', name: 'W' } } });
    await screen.findByText('W');
    const text = render(RichTextEditor, { props: { content: undefined, onChange: () => {} } });
    sidebarOpen.set(true);
    emitter.emit('ctrlCmd_b');
    expect(get(sidebarOpen)).toBe(false);
    const editable = await waitFor(() => {
      const e = text.container.querySelector<HTMLElement>('[contenteditable="true"]');
      if (!e) throw new Error('the rich-text editor has not mounted');
      return e;
    });
    editable.focus();
    expect(document.activeElement).toBe(editable);
    emitter.emit('ctrlCmd_b');
    expect(get(sidebarOpen)).toBe(false);
    text.unmount();
  });

  it.each([
    ['main', () => render(MainApp, { props: { workspace: { id: 'w', name: 'W' } } }), { width: 1200, height: 900 }],
    ['intro', () => render(MainIntro), { width: 800, height: 650 }]
  ])('the %s screen sets its size, then centres the window', async (_, show, size) => {
    const fake = installFakeBridge(window);
    show();
    // Found by its size: a screen of an earlier test may still be finishing its own start.
    const calls = () => fake.calls.filter((c) => c.kind === 'invoke');
    const resized = () => calls().findIndex((c) => c.name === 'plugin:window|set_size' && JSON.stringify(c.args) === JSON.stringify(size));
    await waitFor(() => expect(resized()).toBeGreaterThanOrEqual(0));
    await waitFor(() => expect(calls().findIndex((c, i) => i > resized() && c.name === 'plugin:window|center')).toBeGreaterThan(resized()));
  });

  it('a close request leaves the workspace instead of closing', async () => {
    const fake = installFakeBridge(window);
    const reset = vi.fn();
    const { workspacesStore } = await import('$lib/components/connections/connections-store');
    workspacesStore.addResetHook(reset);
    workspacesStore.selectWorkspace('w');
    render(MainApp, { props: { workspace: { id: 'w', name: 'W' } } });
    await waitFor(() => expect(fake.listenerCount('window://close-requested')).toBe(1));
    fake.emitNative('window://close-requested', null);
    expect(reset).toHaveBeenCalledOnce();
    expect(workspacesStore.value.selectedWorkspaceId).toBeUndefined();
    expect(fake.calls.some((c) => c.name === 'plugin:window|destroy')).toBe(false);
    cleanup();
    expect(fake.listenerCount('window://close-requested')).toBe(0);
  });
});

describe('query dialog highlighting', () => {
  it('highlights keywords and keeps markup in the SQL as text', async () => {
    render(QueryModal);
    await showQueryModal(Promise.resolve({ sql: "SELECT '<img src=x onerror=alert(1)>' AS x" }));
    const pre = await waitFor(() => {
      const el = document.querySelector('pre.query-sql');
      if (!el) throw new Error('no query shown');
      return el;
    });
    expect(pre.querySelector('.hljs-keyword')?.textContent).toBe('SELECT');
    expect(pre.querySelector('img')).toBeNull();
    expect(pre.textContent).toBe("SELECT '<img src=x onerror=alert(1)>' AS x");
  });
});
