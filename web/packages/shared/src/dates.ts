// Date ranges as the select configurations store them: dates and date-times
// as plain records, the quick options relative to now with their labels, and
// custom ranges. Their absolute bounds are computed by the front end.

export interface DateJson {
  year: number;
  month: number;
  day: number;
}
export interface DateTimeJson extends DateJson {
  hour: number;
  minute: number;
  second: number;
}

export const quickDateRangeTypes = [
  'today', 'yesterday', 'previous_month', 'previous_quarter', 'previous_year', 'last_7_days', 'last_14_days',
  'last_30_days', 'last_12_months', 'month_to_date', 'quarter_to_date', 'year_to_date'
] as const;
export type QuickDateRangeType = (typeof quickDateRangeTypes)[number];

export const quickDateRangeLabels: Record<QuickDateRangeType, string> = {
  today: 'Today',
  yesterday: 'Yesterday',
  previous_month: 'Previous month',
  previous_quarter: 'Previous quarter',
  previous_year: 'Previous year',
  last_7_days: 'Last 7 days',
  last_14_days: 'Last 14 days',
  last_30_days: 'Last 30 days',
  last_12_months: 'Last 12 months',
  month_to_date: 'Month to date',
  quarter_to_date: 'Quarter to date',
  year_to_date: 'Year to date'
};

export const isQuickDateRangeType = (t: unknown): t is QuickDateRangeType => (quickDateRangeTypes as readonly unknown[]).includes(t);

export type DateRangeBase =
  | { type: 'none'; timezone?: string | null }
  | { type: QuickDateRangeType; timezone: string }
  | { type: 'fixedCustomRange'; from: DateTimeJson; to: DateTimeJson; timezone?: string | null };
