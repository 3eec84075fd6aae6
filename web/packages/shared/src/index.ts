// Entry of the shared package: result records, column and engine types,
// filters, time zones, date ranges and select configurations.
export * from './result';
export * from './deep-equal';
export * from './column';
export * from './db-type';
export * from './filter';
export * from './timezone';
export * from './dates';
export * from './shared-db-config';
export * from './select-config';
export * from './select-config-ai';
