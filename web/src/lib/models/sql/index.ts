// The front end's SQL building comes from the shared package; this folder only
// binds the parts that need the native side.
export * from '@veltrane/shared';
export { mysqlEscapeString, mysqlEscapeTextFor } from './mysql-escape';
export { mysqlBinaryText, mysqlBinaryTextSql } from './mysql-binary';
