// The user's own AI provider keys: kept in the keychain, flagged in the
// settings, cached for the run.
import { settingsStore, type AiProvider } from '$lib/components/stores';
import { commands } from '$lib/models/platform';
import { err, ok, type Result } from '$lib/models/result';

export const aiProviders: readonly { provider: AiProvider; label: string }[] = [
  { provider: 'openai', label: 'OpenAI' },
  { provider: 'anthropic', label: 'Anthropic' },
  { provider: 'googleAi', label: 'Google AI' },
  { provider: 'xai', label: 'xAI' }
];

const cache = new Map<AiProvider, string>();
const keychainId = (p: AiProvider) => `${p}-key`;

async function setFlag(provider: AiProvider, value: boolean) {
  await settingsStore.update((s) => ({ ...s, hasAiApiKey: { ...s.hasAiApiKey, [provider]: value } }));
}

export async function saveAiApiKey(key: string, provider: AiProvider): Promise<Result<null>> {
  const r = await commands.setKeyringPassword(keychainId(provider), key);
  if (!r.ok) return r;
  await setFlag(provider, true);
  cache.set(provider, key);
  return ok(null);
}

export async function deleteAiApiKey(provider: AiProvider): Promise<void> {
  cache.delete(provider);
  await commands.deleteKeyringPassword(keychainId(provider));
  await setFlag(provider, false);
}

export async function loadAiApiKey(provider: AiProvider): Promise<Result<string>> {
  const cached = cache.get(provider);
  if (cached !== undefined) return ok(cached);
  const r = await commands.loadKeyringPassword(keychainId(provider));
  if (r.ok) cache.set(provider, r.data);
  return r;
}

export type UserAiApiKeys = Partial<Record<AiProvider, string>>;

export async function getUserAiApiKeys(): Promise<Result<UserAiApiKeys>> {
  const flags = settingsStore.value.hasAiApiKey;
  const keys: UserAiApiKeys = {};
  for (const { provider, label } of aiProviders) {
    if (!flags[provider]) continue;
    const r = await loadAiApiKey(provider);
    if (!r.ok) return err(`Please authorize access to your ${label} API key stored in your Keychain.`);
    keys[provider] = r.data;
  }
  return ok(keys);
}
