// What the select configuration may use per engine, by the engine names that
// validation sees: chDB as "clickhouse" (or "chdb" from the editor),
// CockroachDB as "postgresql".

export type BreakdownEngine = 'duckdb' | 'postgresql' | 'mysql' | 'sqlite' | 'clickhouse' | 'chdb';

export const sharedDbConfig: Record<BreakdownEngine, { supportsBreakdown: boolean }> = {
  duckdb: { supportsBreakdown: true },
  postgresql: { supportsBreakdown: false },
  mysql: { supportsBreakdown: false },
  sqlite: { supportsBreakdown: false },
  clickhouse: { supportsBreakdown: false },
  chdb: { supportsBreakdown: false }
};
