// The date records of the range logic as the calendar widgets' date values
// (@internationalized/date), which the shared package does not depend on.
import { CalendarDateTime, toZoned, type ZonedDateTime } from '@internationalized/date';
import type { DateTimeJson } from '@veltrane/shared';

/** The wall-clock time in the zone when one is given (a time in a DST gap moves forward), else a plain date-time. */
export function datetimeJsonToInternationalizedDate(dt: DateTimeJson, timezone: string): ZonedDateTime;
export function datetimeJsonToInternationalizedDate(dt: DateTimeJson, timezone?: string | null): CalendarDateTime | ZonedDateTime;
export function datetimeJsonToInternationalizedDate(dt: DateTimeJson, timezone?: string | null): CalendarDateTime | ZonedDateTime {
  const plain = new CalendarDateTime(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
  return timezone ? toZoned(plain, timezone, 'later') : plain;
}
