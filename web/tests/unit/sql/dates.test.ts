import { describe, expect, it } from 'vitest';
import {
  dateRangeToAbsolute,
  dateTimeJsonfromIso,
  dateTimeJsonToIso,
  diffDays
} from '$lib/models/dates';
import { getTimezoneByNameSafe, zonedWallToEpoch, type QuickDateRangeType } from '@veltrane/shared';

// A fixed instant: noon UTC of the given day.
const at = (iso: string) => new Date(`${iso}T12:00:00Z`);

describe('quick options', () => {
  const cases: [QuickDateRangeType, string, string, string, string][] = [
    ['last_7_days', 'Europe/Berlin', '2025-06-11', '2025-06-05T00:00:00+02:00', '2025-06-11T23:59:59.999+02:00'],
    ['today', 'Etc/UTC', '2025-06-14', '2025-06-14T00:00:00+00:00', '2025-06-14T23:59:59.999+00:00'],
    ['yesterday', 'America/New_York', '2025-03-01', '2025-02-28T00:00:00-05:00', '2025-02-28T23:59:59.999-05:00'],
    ['previous_month', 'Etc/UTC', '2024-03-31', '2024-02-01T00:00:00+00:00', '2024-02-29T23:59:59.999+00:00'],
    ['previous_quarter', 'Etc/UTC', '2024-01-15', '2023-10-01T00:00:00+00:00', '2023-12-31T23:59:59.999+00:00'],
    ['previous_quarter', 'Etc/UTC', '2024-05-31', '2024-01-01T00:00:00+00:00', '2024-03-31T23:59:59.999+00:00'],
    ['last_12_months', 'Etc/UTC', '2024-02-29', '2023-02-28T00:00:00+00:00', '2024-02-29T23:59:59.999+00:00'],
    ['last_12_months', 'Etc/UTC', '2025-06-14', '2024-06-14T00:00:00+00:00', '2025-06-14T23:59:59.999+00:00'],
    ['month_to_date', 'Asia/Kolkata', '2025-06-14', '2025-06-01T00:00:00+05:30', '2025-06-14T23:59:59.999+05:30'],
    ['quarter_to_date', 'Etc/UTC', '2025-08-20', '2025-07-01T00:00:00+00:00', '2025-08-20T23:59:59.999+00:00'],
    ['year_to_date', 'Etc/UTC', '2025-08-20', '2025-01-01T00:00:00+00:00', '2025-08-20T23:59:59.999+00:00'],
    ['previous_year', 'Etc/UTC', '2025-08-20', '2024-01-01T00:00:00+00:00', '2024-12-31T23:59:59.999+00:00'],
    ['last_30_days', 'Etc/UTC', '2025-03-01', '2025-01-31T00:00:00+00:00', '2025-03-01T23:59:59.999+00:00'],
    // Clocks go forward: the day starts in winter time and ends in summer time.
    ['today', 'Europe/Berlin', '2025-03-30', '2025-03-30T00:00:00+01:00', '2025-03-30T23:59:59.999+02:00'],
    // Clocks go back.
    ['today', 'America/New_York', '2025-11-02', '2025-11-02T00:00:00-04:00', '2025-11-02T23:59:59.999-05:00'],
    ['last_7_days', 'Europe/Berlin', '2025-04-02', '2025-03-27T00:00:00+01:00', '2025-04-02T23:59:59.999+02:00'],
    // Midnight does not exist on this day (clocks jump from 00:00 to 01:00).
    ['today', 'America/Havana', '2025-03-09', '2025-03-09T01:00:00-04:00', '2025-03-09T23:59:59.999-04:00']
  ];
  it.each(cases)('%s in %s on %s', (type, timezone, day, start, end) => {
    expect(dateRangeToAbsolute({ type, timezone }, at(day))).toEqual({ type: 'datetime_range', start, end });
  });

  it('takes today in the range zone, not in UTC', () => {
    // 23:30 UTC on the 14th is already the 15th in Tokyo.
    const now = new Date('2025-06-14T23:30:00Z');
    expect(dateRangeToAbsolute({ type: 'today', timezone: 'Asia/Tokyo' }, now).start).toBe('2025-06-15T00:00:00+09:00');
    expect(dateRangeToAbsolute({ type: 'today', timezone: 'Etc/UTC' }, now).start).toBe('2025-06-14T00:00:00+00:00');
  });
});

describe('custom ranges and none', () => {
  const from = { year: 2024, month: 6, day: 1, hour: 8, minute: 5, second: 9 };
  const to = { year: 2024, month: 6, day: 2, hour: 17, minute: 0, second: 0 };
  it('keeps wall-clock texts without a zone and adds offsets with one', () => {
    expect(dateRangeToAbsolute({ type: 'fixedCustomRange', from, to })).toEqual({
      type: 'datetime_range',
      start: '2024-06-01T08:05:09',
      end: '2024-06-02T17:00:00'
    });
    expect(dateRangeToAbsolute({ type: 'fixedCustomRange', from, to, timezone: 'Etc/UTC' }).end).toBe('2024-06-02T17:00:00+00:00');
    expect(dateRangeToAbsolute({ type: 'fixedCustomRange', from, to, timezone: 'Europe/Berlin' }).start).toBe('2024-06-01T08:05:09+02:00');
  });

  it('gives infinite bounds for none', () => {
    expect(dateRangeToAbsolute({ type: 'none' })).toEqual({ type: 'datetime_range', start: '-infinity', end: 'infinity' });
  });

  it('a wall time inside a DST gap moves forward; a repeated one takes the earlier instant', () => {
    const gap = { year: 2025, month: 3, day: 30, hour: 2, minute: 30, second: 0 };
    expect(dateTimeJsonToIso(gap, 'Europe/Berlin')).toBe('2025-03-30T03:30:00+02:00');
    const repeated = { year: 2025, month: 10, day: 26, hour: 2, minute: 30, second: 0 };
    expect(dateTimeJsonToIso(repeated, 'Europe/Berlin')).toBe('2025-10-26T02:30:00+02:00');
    expect(zonedWallToEpoch({ ...repeated, millisecond: 0 }, 'Europe/Berlin')).toBe(Date.parse('2025-10-26T00:30:00Z'));
  });
});

describe('parsing and helpers', () => {
  it.each([
    ['2024-06-14T08:09:10', { year: 2024, month: 6, day: 14, hour: 8, minute: 9, second: 10 }],
    ['2024-06-14T08:09:10.5+02:00', { year: 2024, month: 6, day: 14, hour: 8, minute: 9, second: 10 }],
    ['2024-06-14T08:09:10Z[Europe/Berlin]', { year: 2024, month: 6, day: 14, hour: 8, minute: 9, second: 10 }]
  ])('reads %s', (text, dt) => expect(dateTimeJsonfromIso(text)).toEqual({ ok: true, data: dt }));

  it.each(['2024-06-14', '2024-02-30T00:00:00', '2024-06-14T24:00:00', 'garbage'])('refuses %s', (text) => {
    expect(dateTimeJsonfromIso(text).ok).toBe(false);
  });

  it('counts whole days across month and leap-year ends', () => {
    expect(diffDays({ year: 2024, month: 2, day: 28 }, { year: 2024, month: 3, day: 1 })).toBe(2);
    expect(diffDays({ year: 2023, month: 12, day: 31 }, { year: 2024, month: 12, day: 31 })).toBe(366);
  });

  it('looks zones up by name', () => {
    expect(getTimezoneByNameSafe('Europe/Berlin')).toEqual({ name: 'Europe/Berlin' });
    expect(getTimezoneByNameSafe('Mars/Olympus')).toBeUndefined();
    expect(getTimezoneByNameSafe('+02:00')).toBeUndefined();
  });
});
