import { describe, expect, it } from 'vitest';
import {
  calendarYears,
  dateFieldFormat,
  formatDateParts,
  parseDateText,
  timeStepOf,
  timeSteps,
  withDay,
  withTimeStep
} from '$lib/models/date-field-format';

const P = (year: number, month: number, day: number, hour = 0, minute = 0, second = 0, microsecond = 0) => ({
  year, month, day, hour, minute, second, microsecond
});

describe('date field formats', () => {
  it.each([
    ['YYYY-MM-DD', '2024-02-29', P(2024, 2, 29)],
    ['YYYY-MM-DDTHH:mm:ssZ', '2024-03-01T13:45:07Z', P(2024, 3, 1, 13, 45, 7)],
    ['YYYY-MM-DDTHH:mm:ss.SSSZ', '2024-03-01T13:45:07.120Z', P(2024, 3, 1, 13, 45, 7, 120000)],
    ['YYYY-MM-DDTHH:mm:ss.SSSSSS', '2024-03-01T13:45:07.000042', P(2024, 3, 1, 13, 45, 7, 42)]
  ])('%s reads and writes %s', (fmt, text, parts) => {
    const f = dateFieldFormat(fmt, { withTime: false, utc: false });
    expect(parseDateText(text, f)).toEqual(parts);
    expect(formatDateParts(parts, f)).toBe(text);
  });

  it.each([
    ['YYYY-MM-DD', '2023-02-29'],
    ['YYYY-MM-DD', '2024-13-01'],
    ['YYYY-MM-DD', '2024-1-01'],
    ['YYYY-MM-DD', 'tomorrow'],
    ['YYYY-MM-DDTHH:mm:ssZ', '2024-03-01T13:45:07'],
    ['YYYY-MM-DDTHH:mm:ssZ', '2024-03-01T24:00:00Z'],
    ['YYYY-MM-DDTHH:mm:ss', '2024-03-01T10:61:00'],
    ['YYYY-MM-DDTHH:mm:ss.SSS', '2024-03-01T10:00:00.12']
  ])('%s refuses %s', (fmt, text) => {
    expect(parseDateText(text, dateFieldFormat(fmt, { withTime: false, utc: false }))).toBeUndefined();
  });

  it.each([
    [{ withTime: false, utc: true }, '2024-05-06'],
    [{ withTime: true, utc: false }, '2024-05-06T07:08:09'],
    [{ withTime: true, utc: true }, '2024-05-06T07:08:09Z']
  ])('defaults without a format (%o)', (mode, text) => {
    expect(formatDateParts(P(2024, 5, 6, 7, 8, 9), dateFieldFormat(undefined, mode))).toBe(text);
  });
});

describe('calendar helpers', () => {
  it('offers half-hour steps and none for a value between them', () => {
    expect(timeSteps[0]).toBe('00:00');
    expect(timeSteps.at(-1)).toBe('23:30');
    expect(timeSteps).toHaveLength(48);
    expect(timeStepOf({ hour: 9, minute: 30, second: 0, microsecond: 0 })).toBe('09:30');
    expect(timeStepOf({ hour: 9, minute: 30, second: 1, microsecond: 0 })).toBeUndefined();
    expect(timeStepOf({ hour: 9, minute: 15, second: 0, microsecond: 0 })).toBeUndefined();
  });

  it('lists years newest first from five ahead to 99 back', () => {
    const years = calendarYears(2026);
    expect(years[0]).toBe(2031);
    expect(years.at(-1)).toBe(1927);
  });

  it('picking a day keeps the time and picking a time keeps the day', () => {
    const v = P(2024, 1, 2, 10, 20, 30, 5);
    expect(withDay(v, { year: 2025, month: 6, day: 7 })).toEqual(P(2025, 6, 7, 10, 20, 30, 5));
    expect(withTimeStep(v, '23:30', true)).toEqual(P(2024, 1, 2, 23, 30));
    const fromNothing = withTimeStep(undefined, '01:00', true);
    const now = new Date();
    expect([fromNothing.year, fromNothing.month, fromNothing.day]).toEqual([
      now.getUTCFullYear(),
      now.getUTCMonth() + 1,
      now.getUTCDate()
    ]);
  });
});
