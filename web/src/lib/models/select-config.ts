// Date-range preprocessing of select configurations: a range that matches a
// notebook date input takes that input's value, and every range gets its
// absolute bounds before the configuration becomes SQL.
import {
  err,
  ok,
  type AppliedDateRange,
  type AppliedSelectConfig,
  type DateRangeBase,
  type DateRangeWithColumn,
  type Result,
  type SelectConfig
} from '@veltrane/shared';
import { dateRangeToAbsolute } from './dates';

export interface DateRangeInputBlock {
  name: string;
  value: DateRangeBase;
}

export function preprocessDateRange(
  range: DateRangeWithColumn,
  inputs: readonly DateRangeInputBlock[] | 'not allowed',
  now: Date = new Date()
): Result<AppliedDateRange, string> {
  if (range.type === 'none') return ok(range);
  if (range.type === 'matchesInput') {
    if (inputs === 'not allowed') throw new Error('Date range input is not allowed');
    const input = inputs.find((i) => i.name === range.inputName);
    if (!input) return err(`Date range input "${range.inputName}" not found`);
    const value = input.value;
    const resolved: DateRangeWithColumn =
      value.type === 'none'
        ? { type: 'none', compareTo: { type: 'none' }, timezone: value.timezone }
        : ({ ...value, column: range.column, compareTo: range.compareTo } as DateRangeWithColumn);
    return preprocessDateRange(resolved, 'not allowed', now);
  }
  const abs = dateRangeToAbsolute(range as DateRangeBase, now);
  return ok({ ...range, computedValue: { start: abs.start, end: abs.end } });
}

/** A select configuration with its date range resolved; `inputs` are the date inputs a range may match. */
export function defaultPreprocessSelectConfig(
  config: SelectConfig,
  now: Date = new Date(),
  inputs: readonly DateRangeInputBlock[] | 'not allowed' = 'not allowed'
): Result<AppliedSelectConfig, string> {
  const range = preprocessDateRange(config.dateRange, inputs, now);
  return range.ok ? ok({ ...config, dateRange: range.data }) : range;
}
