// The rules of the connection forms, apart from their markup: the kinds the
// chooser offers, port reading, the details sent for a server or a file
// connection, and name normalisation.
import type { DbConnectDetailsCreate, DbConnectDetailsLoad } from '../native-types';
import { err, ok, type Result } from '../result';
import { emptyStringToUndefined } from '../helpers';
import type { DbType, DbVariant } from '@veltrane/shared';

export interface ConnectionKind {
  label: string;
  type: DbType;
  variant?: 'cockroachdb';
  extra?: string;
}

export const connectionKinds: ConnectionKind[] = [
  { label: 'PostgreSQL', type: 'postgresql' },
  { label: 'CockroachDB', type: 'postgresql', variant: 'cockroachdb' },
  { label: 'MySQL', type: 'mysql' },
  { label: 'SQLite', type: 'sqlite' },
  { label: 'DuckDB', type: 'duckdb' },
  { label: 'chDB', type: 'chdb', extra: '(Local Clickhouse)' }
];

export const isServerType = (type: DbType) => type === 'postgresql' || type === 'mysql';

export function kindLabel(type: DbType, variant?: string | null): string {
  return connectionKinds.find((k) => k.type === type && (k.variant ?? undefined) === (variant || undefined))?.label ?? type;
}

export function defaultPort(variant: DbVariant): string {
  if (variant === 'cockroachdb') return '26257';
  return variant === 'mysql' ? '3306' : '5432';
}

export function sslModes(type: DbType): string[] {
  return type === 'mysql'
    ? ['PREFERRED', 'DISABLED', 'REQUIRED', 'VERIFY_CA', 'VERIFY_IDENTITY']
    : ['prefer', 'disable', 'allow', 'require', 'verify-ca', 'verify-full'];
}

/**
 * The base-10 integer at the start of the text (leading white space and a sign
 * allowed, anything after the digits ignored); undefined when there is none.
 */
export function parsePortText(text: string): number | undefined {
  const m = /^\s*([+-]?\d+)/.exec(text);
  return m ? Number.parseInt(m[1], 10) : undefined;
}

export interface ServerFormValues {
  name: string;
  database: string;
  host: string;
  port: string;
  user: string;
  password: string;
  sslmode: string;
  sslkey: string;
  sslpassword: string;
  sslcert: string;
  sslrootcert: string;
  sshTunnelEnabled: boolean;
  sshHost: string;
  sshPort: string;
  sshUser: string;
  sshPassword: string;
  sshPrivateKeyPath: string;
  sshPrivateKeyPassphrase: string;
}

const emptyAsAbsent = (v: string) => (v === '' ? undefined : v);

/** The details with secrets a server form sends, or the port error to show. */
export function serverDetails(
  kind: { type: DbType; variant?: string | null },
  v: ServerFormValues
): Result<DbConnectDetailsCreate> {
  const variant: DbVariant = kind.variant === 'cockroachdb' ? 'cockroachdb' : kind.type;
  let port: number;
  if (v.port === '') port = Number(defaultPort(variant));
  else {
    const parsed = parsePortText(v.port);
    if (parsed === undefined) return err('Port must be an integer.');
    port = parsed;
  }
  let sshPort: number | undefined;
  if (v.sshPort !== '') {
    sshPort = parsePortText(v.sshPort);
    if (sshPort === undefined) return err('SSH Port must be an integer.');
  }
  const details: DbConnectDetailsCreate = {
    type: kind.type,
    variant: kind.variant === 'cockroachdb' ? 'cockroachdb' : undefined,
    name: v.name,
    database: v.database,
    host: v.host === '' ? '127.0.0.1' : v.host,
    port,
    user: emptyAsAbsent(v.user),
    password: emptyAsAbsent(v.password),
    sslmode: v.sslmode,
    sslkey: emptyStringToUndefined(v.sslkey),
    sslpassword: emptyStringToUndefined(v.sslpassword),
    sslcert: emptyStringToUndefined(v.sslcert),
    sslrootcert: emptyStringToUndefined(v.sslrootcert),
    ssh_tunnel_enabled: v.sshTunnelEnabled,
    ssh_host: emptyStringToUndefined(v.sshHost),
    ssh_port: sshPort,
    ssh_user: emptyStringToUndefined(v.sshUser),
    ssh_password: emptyStringToUndefined(v.sshPassword),
    ssh_private_key_path: emptyStringToUndefined(v.sshPrivateKeyPath),
    ssh_private_key_passphrase: emptyStringToUndefined(v.sshPrivateKeyPassphrase)
  };
  return ok(details);
}

/** The form's starting values: empty for a new connection, the saved details (and secrets) when editing. */
export function serverFormValues(
  type: DbType,
  saved?: DbConnectDetailsLoad,
  secrets: { password?: string; sslpassword?: string; ssh_password?: string; ssh_private_key_passphrase?: string } = {}
): ServerFormValues {
  const t = (k: string) => (typeof saved?.[k] === 'string' ? (saved[k] as string) : '');
  const n = (k: string) => (typeof saved?.[k] === 'number' ? String(saved[k]) : '');
  return {
    name: saved?.name ?? '',
    database: t('database'),
    host: t('host'),
    port: n('port'),
    user: t('user'),
    password: secrets.password ?? '',
    sslmode: t('sslmode') || sslModes(type)[0],
    sslkey: t('sslkey'),
    sslpassword: secrets.sslpassword ?? '',
    sslcert: t('sslcert'),
    sslrootcert: t('sslrootcert'),
    sshTunnelEnabled: saved?.ssh_tunnel_enabled === true,
    sshHost: t('ssh_host'),
    sshPort: n('ssh_port'),
    sshUser: t('ssh_user'),
    sshPassword: secrets.ssh_password ?? '',
    sshPrivateKeyPath: t('ssh_private_key_path'),
    sshPrivateKeyPassphrase: secrets.ssh_private_key_passphrase ?? ''
  };
}

export function fileDetails(type: DbType, name: string, path: string): DbConnectDetailsCreate {
  return { type, name, path };
}

/** Trimmed, non-alphanumerics to "_", lower case, runs of "_" collapsed, no "_" at the ends. */
export function normalizeSqlIdentifierName(name: string): string {
  return name
    .trim()
    .replace(/[^A-Za-z0-9]/g, '_')
    .toLowerCase()
    .replace(/_+/g, '_')
    .replace(/^_+|_+$/g, '');
}

/** The second line under a connection's name: the file of a file engine, where a server connection points otherwise. */
export function connectionSubtitle(details: DbConnectDetailsLoad): string {
  const text = (k: string) => (details[k] === undefined || details[k] === null ? '' : String(details[k]));
  return isServerType(details.type) ? `${text('host')}:${text('port')} - ${text('database')}` : text('path');
}
