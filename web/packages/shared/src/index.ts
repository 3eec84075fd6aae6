// Entry of the shared package: types, the SQL builder, per-engine dialects,
// select configurations with their SQL, and date ranges.
export * from './result';
export * from './deep-equal';
export * from './column';
export * from './db-type';
export * from './pg-format';
export * from './escapers';
export * from './sql-builder';
export * from './sql-functions';
export * from './client-table';
export * from './filter';
export * from './timezone';
export * from './dates';
export * from './format-date-range';
export * from './shared-db-config';
export * from './select-config';
export * from './select-config-sql';
export * from './select-config-ai';
export * from './sql-keywords';
export * from './catalog-queries';
export * from './client-capabilities';
