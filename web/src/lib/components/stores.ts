// App-wide stores of the screens: the settings (persisted in ".settings")
// and the sidebar's open state.
import { writable, type Readable } from 'svelte/store';
import { persistedWritable } from '$lib/models/platform';
import type { PersistedWritable } from '$lib/models/persisted-store';

export type AiProvider = 'openai' | 'anthropic' | 'googleAi' | 'xai';
export interface PythonInterpreter {
  path: string;
  version: string;
}
export interface AiModelChoice {
  name: string;
  thinkingEnabled: boolean;
}

export interface SettingsStoreProps {
  hasAiApiKey: Record<AiProvider, boolean>;
  customPythonInterpreters: PythonInterpreter[];
  lastUsedPythonInterpreter?: { type: 'default' } | ({ type: 'custom' } & PythonInterpreter);
  lastUsedAiModel: { chat?: AiModelChoice; codeAction?: AiModelChoice };
  customAiInstructions?: string;
  /** Addresses of the maker's web service; none set means no service is used. */
  webService?: { backendBaseUrl?: string; apiBaseUrl?: string; googleClientId?: string };
}

export function defaultSettings(): SettingsStoreProps {
  return {
    hasAiApiKey: { openai: false, anthropic: false, googleAi: false, xai: false },
    customPythonInterpreters: [],
    lastUsedPythonInterpreter: undefined,
    lastUsedAiModel: { chat: undefined, codeAction: undefined },
    customAiInstructions: undefined
  };
}

type Raw = Record<string, unknown>;

/** Steps that bring settings written by older versions up to date. */
export const settingsUpgradeSteps: { applies(s: Raw): boolean; apply(s: Raw): Raw }[] = [
  {
    applies: (s) => !('customPythonInterpreters' in s),
    apply: (s) => ({ ...s, customPythonInterpreters: [], lastUsedPythonInterpreter: undefined })
  },
  {
    applies: (s) => {
      const m = s.lastUsedAiModel as Raw | string | undefined;
      return (
        m === undefined ||
        m === null ||
        typeof m === 'string' ||
        typeof (m as Raw).chat === 'string' ||
        typeof (m as Raw).codeAction === 'string'
      );
    },
    apply: (s) => ({ ...s, lastUsedAiModel: { chat: undefined, codeAction: undefined } })
  },
  {
    applies: (s) => !('hasAiApiKey' in s),
    apply: (s) => ({
      ...s,
      hasAiApiKey: { openai: s.hasOpenAiApiKey === true, anthropic: false, googleAi: false, xai: false }
    })
  }
];

function createSettingsStore() {
  let inner: PersistedWritable<SettingsStoreProps> | undefined;
  const ready = () => {
    if (!inner) throw new Error('settingsStore used before init() finished');
    return inner;
  };
  return {
    async init() {
      const store = await persistedWritable<SettingsStoreProps>(defaultSettings(), '.settings');
      for (const step of settingsUpgradeSteps) {
        const current = store.value as unknown as Raw;
        if (step.applies(current)) await store.set(step.apply(current) as unknown as SettingsStoreProps);
      }
      inner = store;
    },
    subscribe: ((run, invalidate) => ready().subscribe(run, invalidate)) as Readable<SettingsStoreProps>['subscribe'],
    set: (value: SettingsStoreProps) => ready().set(value),
    update: (fn: (value: SettingsStoreProps) => SettingsStoreProps) => ready().update(fn),
    setProperty<K extends keyof SettingsStoreProps>(key: K, value: SettingsStoreProps[K]) {
      return ready().update((s) => ({ ...s, [key]: value }));
    },
    get value() {
      return ready().value;
    },
    get initialized() {
      return inner !== undefined;
    }
  };
}

export const settingsStore = createSettingsStore();

export const sidebarOpen = writable(true);

/**
 * Removes the custom interpreter at `index` (the list may hold a path twice:
 * only that entry goes); a last-used choice of its path goes with it.
 */
export async function removeCustomPythonInterpreter(index: number) {
  await settingsStore.update((s) => {
    const removed = s.customPythonInterpreters[index];
    if (!removed) return s;
    const last = s.lastUsedPythonInterpreter;
    return {
      ...s,
      customPythonInterpreters: s.customPythonInterpreters.filter((_, i) => i !== index),
      lastUsedPythonInterpreter: last?.type === 'custom' && last.path === removed.path ? undefined : last
    };
  });
}
