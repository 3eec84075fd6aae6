// Absolute bounds of date ranges as ISO 8601 texts (zoned texts carry the
// zone's offset at that moment). Calendar arithmetic is on wall-clock dates;
// month and year steps clamp to the last day of a shorter month.

import {
  DEFAULT_TIMEZONE,
  err,
  formatOffset,
  getTimezoneByName,
  ok,
  offsetAt,
  pad,
  zonedParts,
  zonedWallToEpoch,
  type DateJson,
  type DateRangeBase,
  type DateTimeJson,
  type QuickDateRangeType,
  type Result,
  type WallTime
} from '@veltrane/shared';

export interface AbsoluteDateRange {
  type: 'datetime_range';
  start: string;
  end: string;
}

const isoDate = (d: DateJson) => `${pad(d.year, 4)}-${pad(d.month)}-${pad(d.day)}`;
const isoTime = (h: number, m: number, s: number) => `${pad(h)}:${pad(m)}:${pad(s)}`;

function zonedText(wall: WallTime, zone: string): string {
  const epoch = zonedWallToEpoch(wall, zone);
  const w = zonedParts(epoch, zone); // a wall time inside a DST gap reads as the clock shows it
  const ms = w.millisecond ? `.${pad(w.millisecond, 3)}` : '';
  return `${isoDate(w)}T${isoTime(w.hour, w.minute, w.second)}${ms}${formatOffset(offsetAt(epoch, zone))}`;
}

export function dateTimeJsonToIso(dt: DateTimeJson, timezone?: string | null): string {
  if (timezone) return zonedText({ ...dt, millisecond: 0 }, timezone);
  return `${isoDate(dt)}T${isoTime(dt.hour, dt.minute, dt.second)}`;
}

const ISO_PREFIX = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/;

/** Reads the wall-clock part of an ISO text; a trailing fraction, offset or zone is ignored. */
export function dateTimeJsonfromIso(text: string): Result<DateTimeJson, string> {
  const m = ISO_PREFIX.exec(text);
  if (!m) return err(`Invalid date-time: ${text}`);
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  const dt = { year, month, day, hour, minute, second };
  const check = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  if (check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day || hour > 23 || minute > 59 || second > 59)
    return err(`Invalid date-time: ${text}`);
  return ok(dt);
}

export function dateToDateJson(d: Date): DateJson {
  return { year: d.getFullYear(), month: d.getMonth() + 1, day: d.getDate() };
}

export function dateJsonToDatetimeJson(d: DateJson): DateTimeJson {
  return { year: d.year, month: d.month, day: d.day, hour: 0, minute: 0, second: 0 };
}

const dayNumber = (d: DateJson) => Math.floor(Date.UTC(d.year, d.month - 1, d.day) / 86_400_000);

/** Whole days from the earlier date to the later one. */
export function diffDays(earlier: DateJson, later: DateJson): number {
  return dayNumber(later) - dayNumber(earlier);
}

export function addDays(d: DateJson, n: number): DateJson {
  const t = new Date(Date.UTC(d.year, d.month - 1, d.day + n));
  return { year: t.getUTCFullYear(), month: t.getUTCMonth() + 1, day: t.getUTCDate() };
}

export function addMonths(d: DateJson, n: number): DateJson {
  const index = d.year * 12 + (d.month - 1) + n;
  const year = Math.floor(index / 12);
  const month = (index % 12) + 1;
  const last = new Date(Date.UTC(year, month, 0)).getUTCDate();
  return { year, month, day: Math.min(d.day, last) };
}

export const quarterStartMonth = (month: number) => (Math.ceil(month / 3) - 1) * 3 + 1;

const startOf = (d: DateJson): WallTime => ({ ...d, hour: 0, minute: 0, second: 0, millisecond: 0 });
const endOf = (d: DateJson): WallTime => ({ ...d, hour: 23, minute: 59, second: 59, millisecond: 999 });

function quickBounds(type: QuickDateRangeType, today: DateJson): [DateJson, DateJson] {
  const firstOfMonth = { ...today, day: 1 };
  const quarterStart = (d: DateJson): DateJson => ({ year: d.year, month: quarterStartMonth(d.month), day: 1 });
  switch (type) {
    case 'today':
      return [today, today];
    case 'yesterday':
      return [addDays(today, -1), addDays(today, -1)];
    case 'last_7_days':
      return [addDays(today, -6), today];
    case 'last_14_days':
      return [addDays(today, -13), today];
    case 'last_30_days':
      return [addDays(today, -29), today];
    case 'last_12_months':
      return [addMonths(today, -12), today];
    case 'month_to_date':
      return [firstOfMonth, today];
    case 'quarter_to_date':
      return [quarterStart(today), today];
    case 'year_to_date':
      return [{ year: today.year, month: 1, day: 1 }, today];
    case 'previous_month':
      return [{ ...addMonths(today, -1), day: 1 }, addDays(firstOfMonth, -1)];
    case 'previous_quarter': {
      const start = quarterStart(addMonths(today, -3));
      return [start, addDays(addMonths(start, 3), -1)];
    }
    case 'previous_year':
      return [
        { year: today.year - 1, month: 1, day: 1 },
        { year: today.year - 1, month: 12, day: 31 }
      ];
  }
}

/** Absolute bounds of a range; quick options are relative to `now` in the range's zone. */
export function dateRangeToAbsolute(range: DateRangeBase, now: Date = new Date()): AbsoluteDateRange {
  if (range.type === 'none') return { type: 'datetime_range', start: '-infinity', end: 'infinity' };
  if (range.type === 'fixedCustomRange')
    return {
      type: 'datetime_range',
      start: dateTimeJsonToIso(range.from, range.timezone),
      end: dateTimeJsonToIso(range.to, range.timezone)
    };
  const zone = getTimezoneByName(range.timezone || DEFAULT_TIMEZONE).name;
  const today = zonedParts(now.getTime(), zone);
  const [start, end] = quickBounds(range.type, today);
  return { type: 'datetime_range', start: zonedText(startOf(start), zone), end: zonedText(endOf(end), zone) };
}
