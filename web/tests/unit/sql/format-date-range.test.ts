import { describe, expect, it } from 'vitest';
import { formatDateRange } from '$lib/models/format-date-range';
import { type DateTimeJson } from '@veltrane/shared';

const dt = (text: string): DateTimeJson => {
  const [d, t = '00:00:00'] = text.split(' ');
  const [year, month, day] = d.split('-').map(Number);
  const [hour, minute, second] = t.split(':').map(Number);
  return { year, month, day, hour, minute, second };
};
const today = { year: 2025, month: 6, day: 14 };

describe('formatDateRange', () => {
  it.each([
    ['2023-01-01', '2023-12-31 23:59:59', '2023'],
    ['2023-04-01', '2023-06-30 23:59:59', 'Q2 2023'],
    ['2023-01-01', '2023-01-31 23:59:59', 'January 2023'],
    ['2023-01-01', '2023-02-28 23:59:59', 'Jan - Feb 2023'],
    ['2023-01-01', '2024-02-12 23:59:59', "Jan 1 '23 - Feb 12 '24"],
    ['2023-01-01', '2023-02-12 23:59:59', 'Jan 1 - Feb 12, 2023'],
    ['2025-01-01', '2025-02-12 23:59:59', 'Jan 1 - Feb 12'],
    ['2023-01-01', '2023-01-12 23:59:59', 'Jan 1 - 12, 2023'],
    ['2025-01-01 09:00:00', '2025-01-12 23:59:59', 'Jan 1, 9am - Jan 12'],
    ['2025-06-14 12:30:00', '2025-06-14 13:00:00', '12:30pm - 1pm'],
    ['2025-03-02 12:30:00', '2025-03-02 13:00:00', 'Mar 2, 12:30pm - 1pm'],
    ['2025-01-03', '2025-01-03 23:59:59', 'Fri, Jan 3'],
    ['2024-01-05', '2024-01-05 23:59:59', 'Fri, Jan 5, 2024']
  ])('%s to %s', (from, to, text) => {
    expect(formatDateRange(dt(from), dt(to), { today, locale: 'en-US' })).toBe(text);
  });

  it('leaves times out when asked and uses the separator given', () => {
    expect(formatDateRange(dt('2025-01-01 09:00:00'), dt('2025-01-12 10:00:00'), { today, locale: 'en-US', includeTime: false, separator: 'to' })).toBe('Jan 1 to 12');
  });

  it('keeps minutes of a 24-hour locale', () => {
    expect(formatDateRange(dt('2025-03-02 09:00:00'), dt('2025-03-02 13:30:00'), { today, locale: 'de-DE' })).toBe('Mar 2, 9:00 - 13:30');
  });
});
