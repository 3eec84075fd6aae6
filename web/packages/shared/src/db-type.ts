// Engine kinds. CockroachDB is a PostgreSQL variant: it differs only in the
// connection form and icons, never in SQL.

export const dbTypes = ['chdb', 'duckdb', 'postgresql', 'mysql', 'sqlite'] as const;
export type DbType = (typeof dbTypes)[number];
export type DbVariant = DbType | 'cockroachdb';

export function dbVariantToType(variant: DbVariant): DbType {
  return variant === 'cockroachdb' ? 'postgresql' : variant;
}
