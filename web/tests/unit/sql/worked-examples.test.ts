import { describe, expect, it } from 'vitest';
import { col, countRows, temporalDim } from '../../../packages/shared/tests/support/fixtures';
import { ordersMonthlyComparison, render } from '../../../tests/support/select-config-render';

const june14 = new Date('2025-06-14T10:00:00Z');

describe('worked examples', () => {
  it('PostgreSQL: monthly series with a comparison to the previous year', async () => {
    const { query, bindValues } = await render('postgresql', ordersMonthlyComparison(), 'public.orders', june14);
    expect(query).toBe(
      [
        '',
        'WITH _veltrane_dates AS (',
        "  SELECT CAST(a.date AS DATE) AS date FROM (SELECT GENERATE_SERIES(DATE_TRUNC($1, $2::DATE), DATE_TRUNC($3, $4::DATE), INTERVAL '1 month') AS date) AS a",
        '), _veltrane_main_period AS (',
        "  SELECT CAST(DATE_TRUNC('month', created_at) AS date) AS created_at, sum(amount) AS sum_amount FROM public.orders WHERE CAST(created_at AS date) BETWEEN CAST(CAST($5 AS timestamp with time zone) AS date) and CAST(CAST($6 AS timestamp with time zone) AS date) GROUP BY 1",
        '),',
        '_veltrane_comparison_period AS (',
        "  SELECT CAST(DATE_TRUNC('month', created_at) AS date) AS created_at_comparison, sum(amount) AS sum_amount_comparison FROM public.orders WHERE CAST(created_at AS date) BETWEEN CAST(DATE_TRUNC('month', CAST(CAST(CAST($7 AS timestamp with time zone) AS date) + INTERVAL '-365 day' AS date)) AS date) and CAST(DATE_TRUNC('month', CAST(CAST(CAST($8 AS timestamp with time zone) AS date) + INTERVAL '-365 day' AS date)) AS date) GROUP BY 1",
        ')',
        "SELECT _veltrane_dates.date AS created_at, _veltrane_main_period.sum_amount AS sum_amount, CAST(DATE_TRUNC('month', CAST(_veltrane_dates.date + INTERVAL '-365 day' AS date)) AS date) AS created_at_comparison, _veltrane_comparison_period.sum_amount_comparison AS sum_amount_comparison",
        'FROM _veltrane_dates',
        'LEFT JOIN _veltrane_main_period ON _veltrane_dates.date = _veltrane_main_period.created_at',
        "LEFT JOIN _veltrane_comparison_period ON CAST(DATE_TRUNC('month', CAST(_veltrane_dates.date + INTERVAL '-365 day' AS date)) AS date) = CAST(_veltrane_comparison_period.created_at_comparison AS date)",
        'ORDER BY 1 LIMIT $9 OFFSET $10'
      ].join('\n')
    );
    // Whole-day bounds are bound as the range's own dates (see the WHERE builder).
    const start = '2024-06-14T00:00:00+00:00';
    const end = '2025-06-14T23:59:59.999+00:00';
    expect(bindValues).toEqual(['month', start, 'month', end, '2024-06-14', '2025-06-14', '2024-06-14', '2025-06-14', '2000', '0']);
  });
});

describe('worked example on DuckDB', () => {
  it('pivots a count by region with a comparison to the previous period', async () => {
    const createdAt = col('created_at', 'timestamp', 'TIMESTAMP');
    const region = col('region', 'text', 'VARCHAR');
    const { query, bindValues } = await render(
      'duckdb',
      {
        visualization: { type: 'bar', stackBars: true },
        dimensions: [temporalDim(createdAt, 'month')],
        metrics: [countRows({ column: region, typeCategory: 'categorical' })],
        dateRange: { type: 'last_30_days', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'previousPeriod' } }
      },
      'main.orders',
      june14
    );
    const main = "WHERE CAST(created_at AS DATE) BETWEEN CAST(CAST('2025-05-16' AS TIMESTAMP) AS DATE) and CAST(CAST('2025-06-14' AS TIMESTAMP) AS DATE)";
    const shifted = (d: string) => `CAST(DATE_TRUNC('month', CAST(CAST(CAST('${d}' AS TIMESTAMP) AS DATE) + INTERVAL '-30 day' AS DATE)) AS DATE)`;
    const comparison = `WHERE CAST(created_at AS DATE) BETWEEN ${shifted('2025-05-16')} and ${shifted('2025-06-14')}`;
    const month = "CAST(DATE_TRUNC('month', created_at) AS DATE)";
    const period = (where: string, suffix: string) =>
      `SELECT * FROM (SELECT ${month} AS created_at${suffix} FROM main.orders ${where} GROUP BY ${month}) JOIN ( WITH _veltrane_base_data AS ( SELECT ${month} AS "0", region AS "1" FROM main.orders ${where} ), _veltrane_pivot AS ( PIVOT _veltrane_base_data ON "1" USING count(*) AS count_by_region${suffix} GROUP BY "0" ) SELECT "0" AS created_at${suffix}, * EXCLUDE ("0") FROM _veltrane_pivot ) USING (created_at${suffix})`;
    const compDate = "CAST(DATE_TRUNC('month', CAST(_veltrane_dates.date + INTERVAL '-30 day' AS DATE)) AS DATE)";
    expect(query).toBe(
      [
        '',
        'WITH _veltrane_dates AS (',
        "  SELECT CAST(#1 AS DATE) AS date FROM generate_series(DATE_TRUNC('month', '2025-05-16T00:00:00+00:00'::DATE), DATE_TRUNC('month', '2025-06-14T23:59:59.999+00:00'::DATE), INTERVAL '1 month')",
        '), _veltrane_main_period AS (',
        `  ${period(main, '')}`,
        '),',
        '_veltrane_comparison_period AS (',
        `  ${period(comparison, '_comparison')}`,
        ')',
        `SELECT _veltrane_dates.date AS created_at, _veltrane_main_period.* EXCLUDE (created_at), ${compDate} AS created_at_comparison, _veltrane_comparison_period.* EXCLUDE (created_at_comparison)`,
        'FROM _veltrane_dates',
        'LEFT JOIN _veltrane_main_period ON _veltrane_dates.date = _veltrane_main_period.created_at',
        `LEFT JOIN _veltrane_comparison_period ON ${compDate} = CAST(_veltrane_comparison_period.created_at_comparison AS DATE)`,
        'ORDER BY 1 LIMIT 2000 OFFSET 0'
      ].join('\n')
    );
    expect(bindValues).toEqual([]);
  });
});

describe('worked example 1 on the escaping engines', () => {
  const escapeText = async (t: string) => ({ ok: true as const, data: t.replaceAll("'", "\\'") });
  it.each([
    ['mysql', ["DATE(DATE(DATE_FORMAT(`created_at`, '%Y-%m-01')))", "DATE(CAST('2024-06-14' AS DATETIME(6)))", 'DATE(DATE_ADD(', 'INTERVAL -365 day)', 'LIMIT 2000 OFFSET 0']],
    ['chdb', ['toDate(toStartOfMonth(created_at))', "toDate(parseDateTime64BestEffort('2024-06-14'))", 'INTERVAL -365 day)', 'LIMIT 2000 OFFSET 0']],
    ['sqlite', ["date(DATE(created_at, 'start of month'))", 'date(datetime($3))', "'floor')", 'LIMIT $11 OFFSET $12']]
  ] as const)('%s writes its own fragments', async (type, fragments) => {
    const { query, bindValues } = await render(type, ordersMonthlyComparison(), type === 'mysql' ? '`orders`' : 'orders', june14, escapeText);
    for (const f of fragments) expect(query).toContain(f);
    if (type === 'sqlite') expect(bindValues).toContain('-365 day');
  });
});
