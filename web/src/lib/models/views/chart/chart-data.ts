// What a chart draws of a data table's result: the pairing of main and
// comparison columns (a pivot can give the two periods different value
// columns), the charting library's options, and the score card's texts. The
// result's column order comes from the select-configuration SQL: the
// dimension, the metrics, then the same columns of the comparison period with
// the suffix "_comparison".
import { logicalTypeToCategory, type LogicalColumn, type SelectConfig } from '@veltrane/shared';
import type { Cell } from '../../db/query-database';

export const chartPalette = ['#6366f1', '#22c55e', '#a855f7', '#14b8a6', '#8b5cf6', '#84cc16', '#ec4899', '#3b82f6'];

/** Height of a chart in a notebook block, by visualization. */
export const fixedChartHeight = (type: SelectConfig['visualization']['type']) => (type === 'scoreCard' ? '8rem' : '18rem');

const COMPARISON = '_comparison';
const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const comparisonNameRe = (base: string) => new RegExp(`^${escapeRe(base)}${COMPARISON}(_\\d+)?$`);
/** The name without its comparison suffix ("_comparison", optionally "_" and digits). */
export const baseOfComparisonName = (name: string) => name.replace(/_comparison(_\d+)?$/, '');

export const hasComparison = (config: Pick<SelectConfig, 'dateRange'>) =>
  config.dateRange.type !== 'none' && config.dateRange.compareTo.type !== 'none';

/** Index of the comparison column of the first (group-by) column, or -1. */
export function comparisonGroupByIndex(columns: Pick<LogicalColumn, 'name'>[]): number {
  if (columns.length === 0) return -1;
  const re = comparisonNameRe(columns[0].name);
  return columns.findIndex((c, i) => i > 0 && re.test(c.name));
}

function alreadyPaired(columns: LogicalColumn[]): boolean {
  const k = comparisonGroupByIndex(columns);
  if (k < 0 || k * 2 !== columns.length) return false;
  for (let i = 0; i < k; i++) if (!comparisonNameRe(columns[i].name).test(columns[i + k].name)) return false;
  return true;
}

const renamed = (c: LogicalColumn, name: string, mapped?: string): LogicalColumn => ({
  ...c,
  name,
  ...(c.mappedName !== undefined ? { mappedName: mapped ?? name } : {})
});

/**
 * Makes every main column have a comparison column and the reverse; columns
 * added for that carry no values. Without a comparison nothing changes.
 */
export function transformDataForChart(
  columns: LogicalColumn[],
  rows: Cell[][],
  config: Pick<SelectConfig, 'dateRange'>
): { columns: LogicalColumn[]; rows: Cell[][] } {
  if (!hasComparison(config) || columns.length === 0 || alreadyPaired(columns)) return { columns, rows };
  const firstComparison = columns.findIndex((c) => c.name.includes(COMPARISON));
  const mainEnd = firstComparison < 0 ? columns.length : firstComparison;
  // Each new column is its source column's index, or -1 for one without values.
  const mains: { column: LogicalColumn; source: number }[] = [];
  const comparisons: { column: LogicalColumn; source: number }[] = [];
  const used = new Set<number>();
  for (let i = 0; i < mainEnd; i++) {
    const main = columns[i];
    mains.push({ column: main, source: i });
    const re = comparisonNameRe(main.name);
    const j = columns.findIndex((c, idx) => idx >= mainEnd && !used.has(idx) && re.test(c.name));
    if (j >= 0) {
      used.add(j);
      comparisons.push({ column: columns[j], source: j });
    } else {
      const mapped = main.mappedName !== undefined ? `${main.mappedName}${COMPARISON}` : undefined;
      comparisons.push({ column: renamed(main, `${main.name}${COMPARISON}`, mapped), source: -1 });
    }
  }
  columns.forEach((c, j) => {
    if (used.has(j) || j < mainEnd || !c.name.includes(COMPARISON)) return;
    const base = baseOfComparisonName(c.name);
    if (mains.some((m) => m.column.name === base)) return;
    const mapped = c.mappedName !== undefined ? baseOfComparisonName(c.mappedName) : undefined;
    mains.push({ column: renamed(c, base, mapped), source: -1 });
    comparisons.push({ column: c, source: j });
    used.add(j);
  });
  const all = [...mains, ...comparisons];
  return {
    columns: all.map((c) => c.column),
    rows: rows.map((r) => all.map((c) => (c.source < 0 ? null : (r[c.source] ?? null))))
  };
}

/** The dataset handed to a chart: names by `mappedName` (else name), rows as texts, no header row. */
export function chartDataset(columns: LogicalColumn[], rows: Cell[][]) {
  return { dimensions: columns.map((c) => c.mappedName ?? c.name), source: rows };
}

const comparisonLabel = (config: Pick<SelectConfig, 'dateRange'>) =>
  config.dateRange.compareTo.type === 'previousYear' ? 'previous year' : 'previous period';

/** "amount_comparison" as the legend shows it: "amount (previous period)". */
export const comparisonSeriesName = (name: string, config: Pick<SelectConfig, 'dateRange'>) =>
  `${baseOfComparisonName(name)} (${comparisonLabel(config)})`;

function withAlpha(hex: string, alpha: number): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

export interface TooltipEntry {
  label: string;
  value: string;
  color: string;
}

/** One period of the tooltip: its title and an entry per hovered series. */
export interface TooltipGroup {
  title: string;
  entries: TooltipEntry[];
}

/** Draws the tooltip's groups; the chart component hands in its tooltip component. */
export type RenderTooltip = (groups: TooltipGroup[]) => string | HTMLElement;

interface AxisTooltipParam {
  seriesIndex: number;
  seriesName: string;
  color: string;
  value: Cell[];
}

const shortDate = (d: Date, withYear: boolean) =>
  d.toLocaleDateString(undefined, withYear ? { year: 'numeric', month: 'short', day: 'numeric' } : { month: 'short', day: 'numeric' });

/** Labels of a time axis: the year on the first label of each year in one pass of the axis. */
export function timeAxisLabelFormatter() {
  let lastYear: number | undefined;
  return (value: number, index: number) => {
    if (index === 0) lastYear = undefined;
    const d = new Date(value);
    const year = d.getFullYear();
    const withYear = year !== lastYear;
    lastYear = year;
    return shortDate(d, withYear);
  };
}

const axisType = (c: LogicalColumn) => {
  const category = logicalTypeToCategory(c.logicalType);
  return category === 'temporal' ? 'time' : category === 'numeric' ? 'value' : 'category';
};

export interface EchartSeriesInfo {
  /** Result column index of each y series, main first. */
  main: number[];
  comparison: number[];
  comparisonX?: number;
}

/** Which columns are drawn as which series of a line, bar or scatter chart. */
export function seriesColumns(columns: LogicalColumn[], config: SelectConfig): EchartSeriesInfo {
  const range = (from: number, to: number) => Array.from({ length: Math.max(0, to - from) }, (_, i) => from + i);
  if (!hasComparison(config)) return { main: range(1, columns.length), comparison: [] };
  let k = comparisonGroupByIndex(columns);
  if (k < 0) {
    if (config.dimensions.length > 0) throw new Error('Could not find comparison group by column');
    k = config.metrics.length;
  }
  return { main: range(1, k), comparison: range(k + 1, columns.length), comparisonX: k };
}

/**
 * The charting library's options for a shaped result; nothing to draw without
 * rows. Colours are set here: comparison series take their main series'
 * colour, 70 % transparent.
 */
export function echartOptions(
  columns: LogicalColumn[],
  rows: Cell[][],
  config: SelectConfig,
  renderTooltip?: RenderTooltip
): Record<string, unknown> | undefined {
  const type = config.visualization.type;
  if (rows.length === 0 || columns.length === 0 || type === 'table' || type === 'scoreCard') return undefined;
  const base = {
    animation: false,
    animationDuration: 0,
    animationDelay: 0,
    animationDurationUpdate: 0,
    animationDelayUpdate: 0,
    progressive: 0,
    hoverLayerThreshold: Infinity,
    color: chartPalette,
    // The axis names count as labels, so the x axis name is not cut off at the bottom edge.
    grid: { left: '1%', right: '1%', bottom: '0%', top: '15%', outerBoundsMode: 'same', outerBoundsContain: 'all' },
    dataset: { ...chartDataset(columns, rows), sourceHeader: false }
  };
  if (type === 'pie') {
    return {
      ...base,
      tooltip: { trigger: 'item', appendTo: 'body' },
      series: [
        {
          type: 'pie',
          radius: '50%',
          encode: { itemName: 0, value: 1 },
          emphasis: { itemStyle: { shadowBlur: 10, shadowOffsetX: 0, shadowColor: 'rgba(0, 0, 0, 0.5)' } }
        }
      ]
    };
  }
  const x = columns[0];
  const xType = axisType(x);
  // A NULL group has no place on a time or value axis: it is left out of the
  // drawing and of the y axis's scale alike. On a category axis it is a group
  // of its own, named as the tooltip names a NULL.
  const drawn =
    xType === 'category'
      ? rows.map((r) => (r[0] === null ? ['NULL', ...r.slice(1)] : r))
      : rows.filter((r) => r[0] !== null && r[0] !== undefined);
  if (drawn.length === 0) return undefined;
  base.dataset = { ...chartDataset(columns, drawn), sourceHeader: false };
  const { main, comparison, comparisonX } = seriesColumns(columns, config);
  const total = main.length + comparison.length;
  const stack = type === 'bar' && config.visualization.type === 'bar' && config.visualization.stackBars;
  const colourOf = new Map<string, string>();
  const series = [
    ...main.map((col, i) => {
      const color = chartPalette[i % chartPalette.length];
      colourOf.set(columns[col].name, color);
      return { name: columns[col].name, type, encode: { x: 0, y: col }, color, ...(stack ? { stack: 'main' } : {}) };
    }),
    ...comparison.map((col, i) => {
      const baseName = baseOfComparisonName(columns[col].name);
      const color = withAlpha(colourOf.get(baseName) ?? chartPalette[(main.length + i) % chartPalette.length], 0.3);
      return {
        name: comparisonSeriesName(columns[col].name, config),
        type,
        encode: { x: 0, y: col },
        color,
        ...(stack ? { stack: 'comparison' } : {})
      };
    })
  ];
  const comparisonSet = new Set(comparison);
  return {
    ...base,
    xAxis: {
      type: xType,
      name: x.name,
      nameLocation: 'middle',
      nameGap: 25,
      axisLabel: {
        hideOverlap: true,
        align: 'center',
        showMinLabel: true,
        showMaxLabel: true,
        ...(xType === 'time' ? { formatter: timeAxisLabelFormatter() } : {})
      }
    },
    yAxis: {
      type: 'value',
      ...(total === 1 ? { name: columns[main[0] ?? comparison[0]].name } : {}),
      nameTextStyle: { align: 'left' },
      axisPointer: { label: { show: true } }
    },
    // Above the plot (the library's default is below it, over the x-axis labels); the grid makes room for it.
    legend: { show: total > 1, top: 0, data: series.map((s) => s.name) },
    series,
    tooltip: {
      trigger: 'axis',
      appendTo: 'body',
      axisPointer: { type: 'cross', label: { backgroundColor: '#6a7985' } },
      formatter: (params: AxisTooltipParam[] | AxisTooltipParam) => {
        if (!renderTooltip) return '';
        const list = Array.isArray(params) ? params : [params];
        const mainEntries: TooltipEntry[] = [];
        const comparisonEntries: TooltipEntry[] = [];
        let mainTitle = 'Main period';
        let comparisonTitle = 'Previous period';
        for (const p of list) {
          const col = [...main, ...comparison][p.seriesIndex];
          const value = p.value?.[col];
          const text = value === null || value === undefined ? 'NULL' : String(value);
          if (comparisonSet.has(col)) {
            const title = comparisonX !== undefined ? p.value?.[comparisonX] : undefined;
            if (title) comparisonTitle = String(title);
            comparisonEntries.push({ label: baseOfComparisonName(columns[col].name), value: text, color: p.color });
          } else {
            const title = p.value?.[0];
            if (title) mainTitle = String(title);
            mainEntries.push({ label: p.seriesName, value: text, color: p.color });
          }
        }
        return renderTooltip([
          { title: mainTitle, entries: mainEntries },
          { title: comparisonTitle, entries: comparisonEntries }
        ]);
      }
    }
  };
}

export interface ScoreCardTexts {
  value: string;
  change?: { text: string; direction: 'up' | 'down'; srText: string; color: 'green' | 'red' };
  /** The line below the value: "vs. previous period: 100", or "Previous period: 0" without a change. */
  comparisonLine?: string;
}

/** The score card of a one-row result: column 0 the value, column 1 the comparison value. */
export function scoreCardTexts(rows: Cell[][], config: SelectConfig): ScoreCardTexts {
  const row = rows[0] ?? [];
  const value = row[0] ?? null;
  const comparison = row.length > 1 ? (row[1] ?? null) : null;
  const invert = config.visualization.type === 'scoreCard' && config.visualization.invertColors;
  const compareTo = config.dateRange.compareTo.type;
  const label = compareTo === 'previousPeriod' ? 'previous period' : compareTo === 'previousYear' ? 'previous year' : 'none';
  const out: ScoreCardTexts = { value: value ?? 'NULL' };
  if (comparison === null) return out;
  const v = value === null ? NaN : Number(value);
  const c = Number(comparison);
  const change = ((v - c) / Math.abs(c)) * 100;
  if (value !== null && Number.isFinite(change)) {
    const up = change >= 0;
    out.change = {
      text: `${Math.round(change * 100) / 100}%`,
      direction: up ? 'up' : 'down',
      srText: up ? 'Increased by' : 'Decreased by',
      color: up !== invert ? 'green' : 'red'
    };
    out.comparisonLine = `vs. ${label}: ${comparison}`;
  } else {
    out.comparisonLine = `${label[0].toUpperCase()}${label.slice(1)}: ${comparison}`;
  }
  return out;
}
