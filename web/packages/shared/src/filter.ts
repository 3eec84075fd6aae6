// Table filters: a column, a comparator and its value or list of values. Only
// applied filters take part in a query.

import type { LogicalColumn } from './column';

export const filterComparators = [
  '=', '!=', '<', '>', '<=', '>=', 'LIKE', 'NOT LIKE',
  'Contains text', 'Not contains text', 'Contains text (case-sensitive)', 'Not contains text (case-sensitive)',
  'IN', 'NOT IN', 'IS NULL', 'IS NOT NULL'
] as const;
export type FilterComparator = (typeof filterComparators)[number];

export type FilterInputKind = 'value' | 'list' | 'none';

export function filterInputKind(c: FilterComparator): FilterInputKind {
  if (c === 'IN' || c === 'NOT IN') return 'list';
  if (c === 'IS NULL' || c === 'IS NOT NULL') return 'none';
  return 'value';
}

export const isListComparator = (c: FilterComparator) => filterInputKind(c) === 'list';
export const isNullComparator = (c: FilterComparator) => filterInputKind(c) === 'none';

export interface Filter {
  id: string;
  applied: boolean;
  column: LogicalColumn;
  comparator: FilterComparator;
  value?: string | null;
  listValues: string[];
}

export function applyFilters(filters: readonly Filter[]): Filter[] {
  return filters.filter((f) => f.applied);
}

/** A random text id (URL-safe, 21 characters). */
export function randomId(): string {
  const alphabet = 'ModuleSymbhasOwnPr-0123456789ABCDEFGHNRVfgctiUvz_KqYTJkLxpZXIjQW';
  const bytes = crypto.getRandomValues(new Uint8Array(21));
  return Array.from(bytes, (b) => alphabet[b & 63]).join('');
}
