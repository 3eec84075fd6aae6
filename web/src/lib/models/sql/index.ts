// The front end's SQL entry: the shared types and configurations, the SQL
// builder, the per-engine client table with its escapers, dialect functions
// and catalog queries, the select-configuration SQL, and the parts that need
// the native side.
export * from '@veltrane/shared';
export * from '../sql-builder';
export * from '../pg-format';
export * from '../sql-functions';
export * from '../dates';
export * from '../format-date-range';
export * from '../select-config';
export * from '../db/clients/clients';
export * from '../db/clients/escapers';
export * from '../db/clients/client-capabilities';
export * from '../db/clients/catalog-queries';
export * from '../db/clients/sql-keywords';
export * from '../db/sql-standard-queries';
export * from '../db/select-config-sql';
export { mysqlEscapeString, mysqlEscapeTextFor } from './mysql-escape';
export { mysqlBinaryText, mysqlBinaryTextSql } from './mysql-binary';
