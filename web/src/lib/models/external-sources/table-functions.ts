// The table-function text that stands for an external source in chDB SQL,
// the alias rule, display names and the checks of the attach forms.
import { chdbLiteral } from '$lib/models/db/clients/escapers';
import { identifierEscaper } from '$lib/models/db/clients/clients';
import { normalizeSqlIdentifierName } from '../db/connection-form';
import { err, ok, type Result } from '../result';
import type { ExternalSource } from './types';

const ident = identifierEscaper('chdb');
const literal = (text: string) => chdbLiteral(text);
const defined = (v: string | undefined): v is string => v !== undefined && v !== '';

export function makeIdentifierForExternalNonDbSource(source: Extract<ExternalSource, { type: 'file' | 's3' }>): string {
  if (source.type === 's3') return `s3(${ident(source.alias)})`;
  const args = [source.path, source.format, source.structure, source.compression].filter(defined).map(literal);
  return `file(${args.join(', ')})`;
}

export function makeTableIdentifierForExternalDbSource(
  source: Extract<ExternalSource, { type: 'postgresql' | 'sqlite' }>,
  table: { schema: string; table: string }
): string {
  if (source.type === 'sqlite') {
    const path = String(source.conn.info.details.path ?? '');
    return `sqlite(\n  ${literal(path)},\n  ${literal(table.table)}\n)`;
  }
  if (table.schema === source.conn.defaultSchema) return `postgresql(${ident(source.alias)}, table = ${literal(table.table)})`;
  return `postgresql(${ident(source.alias)}, schema = ${literal(table.schema)}, table = ${literal(table.table)})`;
}

export function externalSourceName(source: ExternalSource): string {
  if ('alias' in source) return source.alias;
  if ('conn' in source) return source.conn.name;
  return source.path;
}

export const normalizeAlias = normalizeSqlIdentifierName;
const aliasPattern = /^(?!XML)[a-z_][\w.-]*$/i;
export const aliasError = 'Alias may only contain letters, numbers, and underscores, and must start with a letter or underscore.';

export function validateAlias(text: string): Result<string> {
  const alias = normalizeAlias(text);
  return aliasPattern.test(alias) ? ok(alias) : err(aliasError);
}

export function validateFileForm(f: { format?: string; structure?: string; compression?: string }): Result<null> {
  if (defined(f.compression) && !(defined(f.structure) && defined(f.format))) {
    return err('You must also specify format and structure when specifying compression.');
  }
  if (defined(f.structure) && !defined(f.format)) return err('You must also specify a format when specifying a structure.');
  return ok(null);
}

export function validateS3Keys(f: { accessKeyId?: string; secretAccessKey?: string }): Result<null> {
  return defined(f.accessKeyId) !== defined(f.secretAccessKey)
    ? err('You must either specify both an access key ID and secret access key, or neither of them.')
    : ok(null);
}
