// Date records as calendar values: zoned in the range's zone, plain without one.
import { expect, it } from 'vitest';
import { datetimeJsonToInternationalizedDate } from '$lib/models/internationalized-date';

const dt = (day: number, hour: number, minute = 0) => ({ year: 2024, month: 3, day, hour, minute, second: 5 });

it.each([
  ['no zone: plain', dt(14, 9), undefined, '2024-03-14T09:00:05'],
  ['null zone: plain', dt(14, 9), null, '2024-03-14T09:00:05'],
  ['UTC', dt(14, 9), 'Etc/UTC', '2024-03-14T09:00:05+00:00[Etc/UTC]'],
  ['a zone with an offset', dt(14, 9), 'Europe/Berlin', '2024-03-14T09:00:05+01:00[Europe/Berlin]'],
  ['inside the spring DST gap: moved forward', dt(31, 2, 30), 'Europe/Berlin', '2024-03-31T03:30:05+02:00[Europe/Berlin]']
])('%s', (_, value, zone, text) => {
  expect(datetimeJsonToInternationalizedDate(value, zone).toString()).toBe(text);
});
