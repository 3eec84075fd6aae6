// Short display texts of date ranges ("2023", "Q2 2023", "Jan - Feb 2023",
// "Fri, Jan 1", "12:30pm - 1pm"). Month and weekday names are English; times
// follow the locale's hour and minute.

import type { DateJson, DateTimeJson } from '@veltrane/shared';
import { quarterStartMonth } from '$lib/models/dates';

export interface FormatDateRangeOptions {
  today?: DateJson;
  locale?: string;
  includeTime?: boolean;
  separator?: string;
}

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const short = (m: number) => MONTHS[m - 1].slice(0, 3);
const lastDay = (y: number, m: number) => new Date(Date.UTC(y, m, 0)).getUTCDate();

const atDayStart = (d: DateTimeJson) => d.hour === 0 && d.minute === 0;
const atDayEnd = (d: DateTimeJson) => d.hour === 23 && d.minute === 59;
const atMonthStart = (d: DateTimeJson) => d.day === 1 && atDayStart(d);
const atMonthEnd = (d: DateTimeJson) => d.day === lastDay(d.year, d.month) && atDayEnd(d);
const sameDay = (a: DateJson, b: DateJson) => a.year === b.year && a.month === b.month && a.day === b.day;
const quarterOf = (m: number) => Math.ceil(m / 3);

function timeText(d: DateTimeJson, locale: string): string {
  const t = new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', timeZone: 'UTC' })
    .format(new Date(Date.UTC(2000, 0, 1, d.hour, d.minute)))
    .replace(/[\s\u202f]AM$/i, 'am')
    .replace(/[\s\u202f]PM$/i, 'pm');
  const compact = t.includes('m') ? t.replace(':00', '') : t;
  return compact.replace(/^0/, '');
}

function systemLocale(): string {
  return (typeof navigator !== 'undefined' && navigator.language) || 'en-US';
}

export function formatDateRange(from: DateTimeJson, to: DateTimeJson, options: FormatDateRangeOptions = {}): string {
  const now = new Date();
  const today = options.today ?? { year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate() };
  const locale = options.locale ?? systemLocale();
  const includeTime = options.includeTime ?? true;
  const sep = options.separator ?? '-';

  if (from.month === 1 && atMonthStart(from) && to.month === 12 && atMonthEnd(to)) return String(from.year);
  if (
    from.month === quarterStartMonth(from.month) &&
    atMonthStart(from) &&
    atMonthEnd(to) &&
    to.month === quarterStartMonth(to.month) + 2 &&
    quarterOf(from.month) === quarterOf(to.month) &&
    from.year === to.year
  )
    return `Q${quarterOf(from.month)} ${from.year}`;
  if (atMonthStart(from) && atMonthEnd(to)) {
    if (from.month === to.month && from.year === to.year) return `${MONTHS[from.month - 1]} ${from.year}`;
    return `${short(from.month)} ${sep} ${short(to.month)} ${to.year}`;
  }

  const startTime = includeTime && !atDayStart(from) ? `, ${timeText(from, locale)}` : '';
  const endTime = includeTime && !atDayEnd(to) ? `, ${timeText(to, locale)}` : '';
  const yearSuffix = from.year === today.year ? '' : `, ${to.year}`;
  const md = (d: DateJson) => `${short(d.month)} ${d.day}`;

  if (from.year !== to.year)
    return `${md(from)} '${String(from.year).slice(-2)}${startTime} ${sep} ${md(to)} '${String(to.year).slice(-2)}${endTime}`;
  if (from.month !== to.month || (!sameDay(from, to) && (startTime || endTime)))
    return `${md(from)}${startTime} ${sep} ${md(to)}${endTime}${yearSuffix}`;
  if (!sameDay(from, to)) return `${md(from)} ${sep} ${to.day}${yearSuffix}`;
  if (startTime || endTime) {
    if (sameDay(from, today)) return `${timeText(from, locale)} ${sep} ${timeText(to, locale)}`;
    return `${md(from)}${startTime} ${sep} ${timeText(to, locale)}${yearSuffix}`;
  }
  const weekday = WEEKDAYS[new Date(Date.UTC(from.year, from.month - 1, from.day)).getUTCDay()];
  return `${weekday}, ${md(from)}${yearSuffix}`;
}

/** A range of local wall-clock times, formatted as above. */
export function shortFormatJsonDatetimeRange(from: DateTimeJson, to: DateTimeJson, options: FormatDateRangeOptions = {}): string {
  return formatDateRange(from, to, options);
}
