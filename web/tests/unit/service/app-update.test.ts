import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge } from '../../fake_bridge';

describe('update checks', () => {
  it('checks at once and every ten minutes, offering each version once; the manual check always offers', async () => {
    vi.useFakeTimers();
    try {
      let offer: unknown = { version: '2.0.0', currentVersion: '1.0.0', body: 'Fixes' };
      const fake = installFakeBridge(window, { handlers: { 'plugin:updater|check': () => offer } });
      vi.resetModules();
      const upd = await import('$lib/models/app-update-manager');
      await upd.appUpdateManager.init();
      expect(get(upd.updateModal)?.version).toBe('2.0.0');
      upd.updateModal.set(undefined);
      await vi.advanceTimersByTimeAsync(600_000);
      expect(get(upd.updateModal)).toBeUndefined();
      expect(fake.calls.filter((c) => c.name === 'plugin:updater|check')).toHaveLength(2);
      await upd.checkForUpdates();
      expect(get(upd.updateModal)?.version).toBe('2.0.0');
      upd.updateModal.set(undefined);
      offer = { version: '2.1.0', currentVersion: '1.0.0' };
      await vi.advanceTimersByTimeAsync(600_000);
      expect(get(upd.updateModal)?.version).toBe('2.1.0');
    } finally {
      vi.useRealTimers();
    }
  });

  it('install: a failed download reports the plug-in text', async () => {
    installFakeBridge(window, {
      handlers: {
        'plugin:updater|download_and_install': () => {
          throw 'signature verification failed';
        }
      }
    });
    vi.resetModules();
    const upd = await import('$lib/models/app-update-manager');
    upd.showUpdateModal({ version: '2.0.0', currentVersion: '1.0.0' });
    expect(await upd.installUpdate()).toEqual({ ok: false, error: 'signature verification failed' });
    expect(get(upd.updateModal)).toBeUndefined();
  });
});
