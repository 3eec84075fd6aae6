// Result and error records shared by the whole front end. Fallible
// operations return these instead of throwing.

export type Result<T, E = string> = { ok: true; data: T } | { ok: false; error: E };

/** An error meant for the user; `detail` lines are plain text. */
export interface VeltraneError {
  message: string;
  code?: string;
  title?: string;
  detail?: string[];
  /** Lines from a trusted source that may carry markup; see showErrorModal. */
  detailRaw?: string[];
  [key: string]: unknown;
}

export type VeltraneResult<T> = Result<T, VeltraneError>;

export type DbErrorCode = 'connection_lost' | 'other' | 'table_not_found';
export interface DbError {
  code: DbErrorCode;
  message: string;
}
export type DbResult<T> = Result<T, DbError>;

/** Results carried inside native event payloads. */
export type BackendResult<T> = { Ok: T } | { Err: string };

const isStringList = (v: unknown) => Array.isArray(v) && v.every((s) => typeof s === 'string');

/** Structural check of a VeltraneError (unknown members are allowed). */
export const veltraneErrorSchema = {
  safeParse(value: unknown): { success: true; data: VeltraneError } | { success: false } {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return { success: false };
    const v = value as Record<string, unknown>;
    const optionalText = (k: string) => v[k] === undefined || typeof v[k] === 'string';
    const ok =
      typeof v.message === 'string' &&
      optionalText('code') &&
      optionalText('title') &&
      (v.detail === undefined || isStringList(v.detail)) &&
      (v.detailRaw === undefined || isStringList(v.detailRaw));
    return ok ? { success: true, data: v as VeltraneError } : { success: false };
  }
};

export function isVeltraneError(value: unknown): value is VeltraneError {
  return veltraneErrorSchema.safeParse(value).success;
}

export const ok = <T>(data: T): { ok: true; data: T } => ({ ok: true, data });
export const err = <E>(error: E): { ok: false; error: E } => ({ ok: false, error });

/** Which secrets a connect needs the user to type. */
export class PasswordRequiredError extends Error {
  readonly missingDbPassword: boolean;
  readonly missingSslPassword: boolean;
  readonly missingSshPassword: boolean;
  readonly missingSshPrivateKeyPassphrase: boolean;

  constructor(flags: {
    missingDbPassword: boolean;
    missingSslPassword: boolean;
    missingSshPassword?: boolean;
    missingSshPrivateKeyPassphrase?: boolean;
  }) {
    super('A password has to be entered');
    this.name = 'PasswordRequiredError';
    this.missingDbPassword = flags.missingDbPassword;
    this.missingSslPassword = flags.missingSslPassword;
    this.missingSshPassword = flags.missingSshPassword ?? false;
    this.missingSshPrivateKeyPassphrase = flags.missingSshPrivateKeyPassphrase ?? false;
  }
}
