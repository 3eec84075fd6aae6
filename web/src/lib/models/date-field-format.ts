// Text formats of date and date-time fields: "YYYY-MM-DD", optionally
// "THH:mm:ss" with ".SSS" or ".SSSSSS", optionally "Z" for UTC. Parsing is
// strict: a text that does not match the format exactly, or names a day that
// does not exist, is refused.

export interface DateFieldFormat {
  withTime: boolean;
  /** Digits of the fraction of a second: 0, 3 or 6. */
  fraction: 0 | 3 | 6;
  utc: boolean;
}

export interface DateParts {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
  microsecond: number;
}

const formatPattern = /^YYYY-MM-DD(THH:mm:ss(\.SSS|\.SSSSSS)?)?(Z)?$/;

/** Reads a format text; without one, the default of the field's mode. */
export function dateFieldFormat(format: string | undefined, mode: { withTime: boolean; utc: boolean }): DateFieldFormat {
  if (format === undefined) return { withTime: mode.withTime, fraction: 0, utc: mode.withTime && mode.utc };
  const m = formatPattern.exec(format);
  if (!m) throw new Error(`Unsupported date format ${format}`);
  return { withTime: !!m[1], fraction: m[2] ? ((m[2].length - 1) as 3 | 6) : 0, utc: !!m[3] };
}

export function formatText(f: DateFieldFormat): string {
  let s = 'YYYY-MM-DD';
  if (f.withTime) s += 'THH:mm:ss' + (f.fraction ? '.' + 'S'.repeat(f.fraction) : '');
  return s + (f.utc ? 'Z' : '');
}

export function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

export function parseDateText(text: string, f: DateFieldFormat): DateParts | undefined {
  const fraction = f.fraction ? `\\.(\\d{${f.fraction}})` : '';
  const time = f.withTime ? `T(\\d{2}):(\\d{2}):(\\d{2})${fraction}` : '';
  const m = new RegExp(`^(\\d{4})-(\\d{2})-(\\d{2})${time}${f.utc ? 'Z' : ''}$`).exec(text.trim());
  if (!m) return undefined;
  const [year, month, day, hour = 0, minute = 0, second = 0] = m.slice(1, 7).map((v) => (v === undefined ? 0 : Number(v)));
  const frac = f.fraction && m[7] ? m[7] : '';
  const microsecond = frac ? Number(frac.padEnd(6, '0')) : 0;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return undefined;
  if (hour > 23 || minute > 59 || second > 59) return undefined;
  return { year, month, day, hour, minute, second, microsecond };
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

export function formatDateParts(p: DateParts, f: DateFieldFormat): string {
  let s = `${pad(p.year, 4)}-${pad(p.month)}-${pad(p.day)}`;
  if (f.withTime) {
    s += `T${pad(p.hour)}:${pad(p.minute)}:${pad(p.second)}`;
    if (f.fraction) s += '.' + pad(p.microsecond, 6).slice(0, f.fraction);
  }
  return s + (f.utc ? 'Z' : '');
}

/** Today's date at midnight, in UTC or local time. */
export function today(utc: boolean, now = new Date()): DateParts {
  return utc
    ? { year: now.getUTCFullYear(), month: now.getUTCMonth() + 1, day: now.getUTCDate(), hour: 0, minute: 0, second: 0, microsecond: 0 }
    : { year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate(), hour: 0, minute: 0, second: 0, microsecond: 0 };
}

/** Half-hour steps of the time selector, "00:00" to "23:30". */
export const timeSteps: string[] = Array.from({ length: 48 }, (_, i) => `${pad(Math.floor(i / 2))}:${i % 2 ? '30' : '00'}`);

/** The step a time stands on, or undefined when it is between steps. */
export function timeStepOf(p: Pick<DateParts, 'hour' | 'minute' | 'second' | 'microsecond'>): string | undefined {
  if ((p.minute !== 0 && p.minute !== 30) || p.second !== 0 || p.microsecond !== 0) return undefined;
  return `${pad(p.hour)}:${pad(p.minute)}`;
}

/** Years of the year selector: five ahead down to 99 back, newest first. */
export function calendarYears(currentYear: number): number[] {
  return Array.from({ length: 105 }, (_, i) => currentYear + 5 - i);
}

/** A picked day keeps the time of day. */
export function withDay(p: DateParts | undefined, day: { year: number; month: number; day: number }): DateParts {
  return { hour: 0, minute: 0, second: 0, microsecond: 0, ...(p ?? {}), ...day };
}

/** A picked time keeps the day (today when there is none). */
export function withTimeStep(p: DateParts | undefined, step: string, utc: boolean): DateParts {
  const [hour, minute] = step.split(':').map(Number);
  return { ...(p ?? today(utc)), hour, minute, second: 0, microsecond: 0 };
}
