import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, type FakeBridge } from '../fake_bridge';
import { filesystemWritable } from '$lib/models/persisted-store';
import { gettableDerived, gettableWritable } from '$lib/models/gettable-stores';

let fake: FakeBridge;

async function freshSettingsStore(file?: Record<string, unknown>) {
  fake = installFakeBridge(window, { storeFiles: file ? { '.settings': { data: file } } : {} });
  vi.resetModules();
  const mod = await import('$lib/components/stores');
  await mod.settingsStore.init();
  return mod;
}

describe('settings upgrade on init', () => {
  it.each([
    [
      'a file that knew only the OpenAI key flag',
      { hasOpenAiApiKey: true },
      {
        hasOpenAiApiKey: true,
        hasAiApiKey: { openai: true, anthropic: false, googleAi: false, xai: false },
        customPythonInterpreters: [],
        lastUsedAiModel: {}
      }
    ],
    [
      'a last-used model written as plain text',
      { hasAiApiKey: { openai: false }, customPythonInterpreters: [], lastUsedAiModel: 'gpt-4' },
      { hasAiApiKey: { openai: false }, customPythonInterpreters: [], lastUsedAiModel: {} }
    ],
    [
      'a chat model written as text',
      { hasAiApiKey: {}, customPythonInterpreters: [], lastUsedAiModel: { chat: 'x', codeAction: { name: 'm', thinkingEnabled: true } } },
      { hasAiApiKey: {}, customPythonInterpreters: [], lastUsedAiModel: {} }
    ],
    [
      'an up-to-date file',
      { hasAiApiKey: { openai: true }, customPythonInterpreters: [{ path: '/p', version: '3.11' }], lastUsedAiModel: {} },
      { hasAiApiKey: { openai: true }, customPythonInterpreters: [{ path: '/p', version: '3.11' }], lastUsedAiModel: {} }
    ]
  ])('brings %s up to date and saves it', async (_, stored, expected) => {
    const { settingsStore } = await freshSettingsStore(stored);
    // Absent members are not written: JSON has no absent value.
    expect(fake.savedStoreFiles['.settings'].data).toEqual(expected);
    expect(JSON.parse(JSON.stringify(settingsStore.value))).toEqual(expected);
  });

  it('starts from the defaults without writing when there is no file', async () => {
    const { settingsStore } = await freshSettingsStore();
    expect(settingsStore.value.hasAiApiKey).toEqual({ openai: false, anthropic: false, googleAi: false, xai: false });
    expect(fake.savedStoreFiles['.settings']).toBeUndefined();
  });

  it('refuses subscribers before init', async () => {
    installFakeBridge(window);
    vi.resetModules();
    const { settingsStore } = await import('$lib/components/stores');
    expect(() => settingsStore.subscribe(() => {})).toThrow(/before init/);
  });

  it('removing the last-used custom interpreter resets the choice; of one path registered twice only that entry goes', async () => {
    const interp = { path: '/opt/py', version: '3.12' };
    const other = { path: '/usr/bin/python3', version: '3.11.2' };
    const mod = await freshSettingsStore({
      hasAiApiKey: {},
      lastUsedAiModel: {},
      customPythonInterpreters: [interp, other, interp],
      lastUsedPythonInterpreter: { type: 'custom', ...interp }
    });
    await mod.removeCustomPythonInterpreter(2);
    expect(mod.settingsStore.value.customPythonInterpreters).toEqual([interp, other]);
    expect(fake.savedStoreFiles['.settings'].data).not.toHaveProperty('lastUsedPythonInterpreter');
  });
});

describe('persisted store', () => {
  beforeEach(() => {
    fake = installFakeBridge(window);
  });

  it('set notifies after the save, update before it', async () => {
    const store = await filesystemWritable({ n: 0 }, '.test');
    const seen: string[] = [];
    store.subscribe((v) => seen.push(`value ${v.n}`));
    const save = fake.handlers['plugin:store|save'];
    fake.handlers['plugin:store|save'] = (a, f) => {
      seen.push('saved');
      return save(a, f);
    };
    await store.set({ n: 1 });
    await store.update((v) => ({ n: v.n + 1 }));
    expect(seen).toEqual(['value 0', 'saved', 'value 1', 'value 2', 'saved']);
    expect(fake.savedStoreFiles['.test']).toEqual({ data: { n: 2 } });
  });

  it('a failing save surfaces from set and leaves the value unchanged', async () => {
    const store = await filesystemWritable('a', '.test');
    fake.handlers['plugin:store|save'] = () => Promise.reject('disk full');
    await expect(store.set('b')).rejects.toBe('disk full');
    expect(store.value).toBe('a');
  });

  it('loads a stored value and delete clears the file', async () => {
    fake.storeFiles['.x'] = { data: [1, 2] };
    const store = await filesystemWritable<number[]>([], '.x');
    expect(get(store)).toEqual([1, 2]);
    await store.delete();
    expect(fake.savedStoreFiles['.x']).toEqual({});
  });
});

describe('gettable stores', () => {
  it('onChange runs after each change, not at registration, until unsubscribed', () => {
    const s = gettableWritable(1);
    const fn = vi.fn();
    const off = s.onChange(fn);
    expect(fn).not.toHaveBeenCalled();
    s.set(2);
    s.update((v) => v * 10);
    off();
    s.set(3);
    expect(fn.mock.calls).toEqual([[2], [20]]);
    expect(s.value).toBe(3);
  });

  it('a derived value only follows while subscribed', () => {
    const base = gettableWritable(1);
    const doubled = gettableDerived(base, (v) => v * 2, -1);
    expect(doubled.value).toBe(-1);
    const off = doubled.subscribe(() => {});
    base.set(5);
    expect(doubled.value).toBe(10);
    off();
    base.set(7);
    expect(doubled.value).toBe(10);
  });
});
