// Small helpers of the views: class names joined from optional parts and the
// icon each column type is drawn with.
import type { LogicalType, TypeCategory } from '@veltrane/shared';

/** The parts that are set, joined by single blanks. */
export function classNames(...parts: (string | false | null | undefined)[]): string {
  return parts.filter((p) => !!p).join(' ');
}

export type TypeIconName = 'toggle' | 'calendar' | 'hash' | 'letterT' | 'columns';

export const typeIcons: Record<LogicalType, TypeIconName> = {
  boolean: 'toggle',
  date: 'calendar',
  timestamp: 'calendar',
  timestampTz: 'calendar',
  integer: 'hash',
  hugeint: 'hash',
  float: 'hash',
  text: 'letterT',
  other: 'columns'
};

export const typeCategoryIcons: Record<TypeCategory, TypeIconName> = {
  numeric: 'hash',
  temporal: 'calendar',
  categorical: 'letterT'
};
