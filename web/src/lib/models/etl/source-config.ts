// The form's configuration tree in its three forms: as the connector gets it,
// split into a secret-free tree (kept in app.db) and its secrets (kept in the
// keychain), and merged back from those two at run time.
import type {
  ConfigEntry,
  PlainValue,
  SafeEntry,
  SafeSourceConfig,
  SourceConfig,
  SourceSecrets,
  SyncSourceConfig,
  SyncValue
} from './types';

type SecretNode = PlainValue | null | SecretNode[] | { [key: string]: SecretNode };

const isBlankText = (v: unknown) => typeof v === 'string' && v.trim() === '';

function syncValue(entry: ConfigEntry | undefined): SyncValue | undefined {
  if (entry === undefined) return undefined;
  switch (entry.type) {
    case 'object': {
      const out: Record<string, SyncValue> = {};
      for (const [key, child] of Object.entries(entry.properties)) {
        const v = syncValue(child);
        if (v !== undefined) out[key] = v;
      }
      return out;
    }
    case 'array':
      return entry.items.map((item) => syncValue(item) ?? null);
    case 'value':
      return isBlankText(entry.value) ? undefined : entry.value;
  }
}

/** The connector's form of the configuration, secrets included; blank texts left out. */
export function transformConfigForSync(config: SourceConfig): SyncSourceConfig {
  return syncValue(config) as SyncSourceConfig;
}

function pluck(entry: ConfigEntry): { safe: SafeEntry; secrets: SecretNode | undefined } {
  switch (entry.type) {
    case 'value':
      if (entry.isPassword) return { safe: { type: 'value', password: true }, secrets: entry.value };
      return { safe: isBlankText(entry.value) ? { type: 'value' } : { type: 'value', value: entry.value }, secrets: undefined };
    case 'object': {
      const properties: Record<string, SafeEntry> = {};
      const secrets: Record<string, SecretNode> = {};
      for (const [key, child] of Object.entries(entry.properties)) {
        const r = pluck(child);
        properties[key] = r.safe;
        if (r.secrets !== undefined) secrets[key] = r.secrets;
      }
      return { safe: { type: 'object', properties }, secrets: Object.keys(secrets).length > 0 ? secrets : undefined };
    }
    case 'array': {
      const parts = entry.items.map((item) => (item === undefined ? { safe: undefined, secrets: undefined } : pluck(item)));
      const anySecret = parts.some((p) => p.secrets !== undefined);
      return {
        safe: { type: 'array', items: parts.map((p) => p.safe) },
        secrets: anySecret ? parts.map((p) => p.secrets ?? null) : undefined
      };
    }
  }
}

/** Splits the form's tree into the secret-free tree and the secrets, aligned by key and index. */
export function pluckSecretsAndRemoveEmptyStringsFromConfig(config: SourceConfig): {
  safeConfig: SafeSourceConfig;
  secrets: SourceSecrets;
} {
  const r = pluck(config);
  return { safeConfig: r.safe as SafeSourceConfig, secrets: (r.secrets ?? {}) as SourceSecrets };
}

/** Whether the secret-free tree holds a secret marker anywhere, arrays included. */
export function hasSecretMarker(entry: SafeEntry | null | undefined): boolean {
  if (entry === undefined || entry === null) return false;
  if (entry.type === 'value') return 'password' in entry && entry.password === true;
  if (entry.type === 'object') return Object.values(entry.properties).some(hasSecretMarker);
  return entry.items.some(hasSecretMarker);
}

const asRecord = (n: SecretNode | undefined): Record<string, SecretNode> =>
  n !== null && typeof n === 'object' && !Array.isArray(n) ? n : {};
const asList = (n: SecretNode | undefined): SecretNode[] => (Array.isArray(n) ? n : []);

function merge(entry: SafeEntry | null | undefined, secret: SecretNode | undefined): SyncValue | undefined {
  // An absent array item is stored as null in the JSON text.
  if (entry === undefined || entry === null) return undefined;
  switch (entry.type) {
    case 'object': {
      const secrets = asRecord(secret);
      const out: Record<string, SyncValue> = {};
      for (const [key, child] of Object.entries(entry.properties)) {
        const v = merge(child, secrets[key]);
        if (v !== undefined) out[key] = v;
      }
      return out;
    }
    case 'array': {
      const secrets = asList(secret);
      return entry.items.map((item, i) => merge(item, secrets[i] ?? undefined) ?? null);
    }
    case 'value':
      if ('password' in entry) return secret === null || typeof secret === 'object' ? undefined : secret;
      return entry.value;
  }
}

/** The connector's configuration from the stored tree and the keychain's secrets. */
export function transformSafeConfigForSync(config: SafeSourceConfig, secrets: SourceSecrets): SyncSourceConfig {
  return merge(config, secrets as SecretNode) as SyncSourceConfig;
}
