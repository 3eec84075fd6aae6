// Renders a select configuration to text on one engine's builder, for golden-text tests.
import { clients, makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { defaultPreprocessSelectConfig } from '$lib/models/select-config';
import { getQuery, tableSqlEntity } from '$lib/models/db/select-config-sql';
import { type DbType, type SelectConfig } from '@veltrane/shared';
import { type MysqlEscapeText } from '$lib/models/db/clients/escapers';
import { col, metric, temporalDim } from '../../packages/shared/tests/support/fixtures';

const createdAt = col('created_at', 'timestamp', 'timestamp');
const amount = col('amount', 'float', 'float8');
const region = col('region', 'text', 'text');

export function ordersMonthlyComparison(): SelectConfig {
  return {
    visualization: { type: 'line' },
    dimensions: [temporalDim(createdAt, 'month')],
    metrics: [metric(amount, 'sum')],
    dateRange: { type: 'last_12_months', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'previousYear' } }
  };
}

export async function render(type: DbType, config: SelectConfig, identifier: string, now: Date, mysqlEscapeText?: MysqlEscapeText) {
  const p = makeSqlBuilderParams(type, { mysqlEscapeText });
  const applied = defaultPreprocessSelectConfig(config, now);
  if (!applied.ok) throw new Error(applied.error);
  const q = getQuery(p, {
    entity: tableSqlEntity(identifier, type, clients[type].supportsFullJoin),
    primaryKeys: [],
    config: applied.data,
    filters: [],
    limit: 2000,
    offset: 0,
    allColumns: [createdAt, amount, region]
  });
  if (!q.ok) throw new Error(q.error.message);
  const r = await p.sql`${q.data}`;
  if (!r.ok) throw new Error(r.error.message);
  return r.data;
}

