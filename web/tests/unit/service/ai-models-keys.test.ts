import { describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../fake_bridge';
import { chooseModel, initialModelChoice, switchThinking } from '$lib/models/service/ai-models';
import { appConfig } from '$lib/app-config';

describe('model picker', () => {
  it('lists the 18 models with three recommended first', () => {
    expect(appConfig.aiModels).toHaveLength(18);
    expect(appConfig.aiModels.filter((m) => m.recommended).map((m) => m.model)).toEqual(['gpt-5', 'gemini-2.5-pro', 'claude-4.5-sonnet']);
  });

  it.each([
    ['nothing stored', undefined, { name: 'gpt-5', thinkingEnabled: false }],
    ['a model no longer listed', { name: 'gpt-4', thinkingEnabled: true }, { name: 'gpt-5', thinkingEnabled: false }],
    ['always-thinking stored off', { name: 'o3', thinkingEnabled: false }, { name: 'o3', thinkingEnabled: true }],
    ['never-thinking stored on', { name: 'gpt-4o', thinkingEnabled: true }, { name: 'gpt-4o', thinkingEnabled: false }],
    ['optional kept', { name: 'claude-4-sonnet', thinkingEnabled: true }, { name: 'claude-4-sonnet', thinkingEnabled: true }]
  ])('initial choice: %s', (_n, stored, expected) => {
    expect(initialModelChoice(stored)).toEqual(expected);
  });

  it.each([
    ['gpt-4o while thinking turns it off', { name: 'o3', thinkingEnabled: true }, 'gpt-4o', { name: 'gpt-4o', thinkingEnabled: false }],
    ['o3 while not thinking turns it on', { name: 'gpt-4o', thinkingEnabled: false }, 'o3', { name: 'o3', thinkingEnabled: true }],
    ['an optional model keeps the flag', { name: 'gpt-4o', thinkingEnabled: false }, 'claude-4.5-sonnet', { name: 'claude-4.5-sonnet', thinkingEnabled: false }]
  ])('choosing %s', (_n, current, name, expected) => {
    expect(chooseModel(current, name)).toEqual(expected);
  });

  it.each([
    ['off on claude-4.5-sonnet only clears the flag', { name: 'claude-4.5-sonnet', thinkingEnabled: true }, false, { name: 'claude-4.5-sonnet', thinkingEnabled: false }],
    ['off on gpt-5 selects gpt-4.1', { name: 'gpt-5', thinkingEnabled: true }, false, { name: 'gpt-4.1', thinkingEnabled: false }],
    ['on on gpt-4o selects thinking gpt-5', { name: 'gpt-4o', thinkingEnabled: false }, true, { name: 'gpt-5', thinkingEnabled: true }]
  ])('thinking %s', (_n, current, on, expected) => {
    expect(switchThinking(current, on)).toEqual(expected);
  });
});

describe('AI provider keys', () => {
  async function load(opts: { failSave?: boolean; failLoad?: string } = {}) {
    const keyring = new Map<string, string>();
    const fake = installFakeBridge(window, {
      handlers: {
        load_keyring_password: (a) => {
          if (a.id === opts.failLoad) throw 'The user refused access';
          const v = keyring.get(a.id as string);
          if (v === undefined) throw 'No matching entry found in secure storage';
          return v;
        },
        set_keyring_password: (a) => {
          if (opts.failSave) throw 'Keyring is locked';
          return keyring.set(a.id as string, a.password as string), null;
        },
        delete_keyring_password: (a) => {
          if (!keyring.delete(a.id as string)) throw 'No matching entry found in secure storage';
          return null;
        }
      }
    });
    vi.resetModules();
    const stores = await import('$lib/components/stores');
    await stores.settingsStore.init();
    return { fake, keyring, settings: stores.settingsStore, keys: await import('$lib/models/service/ai-keys') };
  }

  it('with no flags no key is read', async () => {
    const { fake, keys } = await load();
    expect(await keys.getUserAiApiKeys()).toEqual({ ok: true, data: {} });
    expect(fake.calls.some((c) => c.name === 'load_keyring_password')).toBe(false);
  });

  it('saves, loads and deletes a key; deleting a missing entry still clears the flag', async () => {
    const { keyring, keys, settings } = await load();
    expect((await keys.saveAiApiKey('sk-1', 'openai')).ok).toBe(true);
    expect(keyring.get('openai-key')).toBe('sk-1');
    expect(await keys.getUserAiApiKeys()).toEqual({ ok: true, data: { openai: 'sk-1' } });
    keyring.clear();
    await keys.deleteAiApiKey('openai');
    expect(settings.value.hasAiApiKey.openai).toBe(false);
  });

  it('a failed save changes no flag; a refused read names the provider', async () => {
    const failing = await load({ failSave: true });
    expect((await failing.keys.saveAiApiKey('k', 'xai')).ok).toBe(false);
    expect(failing.settings.value.hasAiApiKey.xai).toBe(false);

    const refused = await load({ failLoad: 'googleAi-key' });
    await refused.settings.setProperty('hasAiApiKey', { openai: false, anthropic: false, googleAi: true, xai: true });
    expect(await refused.keys.getUserAiApiKeys()).toEqual({
      ok: false,
      error: 'Please authorize access to your Google AI API key stored in your Keychain.'
    });
  });
});
