// Column types as the table explorer sees them: the engine's raw type, the
// logical type it maps to and that type's category.

export const logicalTypes = ['date', 'timestampTz', 'timestamp', 'integer', 'hugeint', 'float', 'boolean', 'text', 'other'] as const;
export type LogicalType = (typeof logicalTypes)[number];

export const typeCategories = ['numeric', 'temporal', 'categorical'] as const;
export type TypeCategory = (typeof typeCategories)[number];

const CATEGORY: Record<LogicalType, TypeCategory> = {
  integer: 'numeric',
  hugeint: 'numeric',
  float: 'numeric',
  date: 'temporal',
  timestamp: 'temporal',
  timestampTz: 'temporal',
  boolean: 'categorical',
  text: 'categorical',
  other: 'categorical'
};

export function logicalTypeToCategory(type: LogicalType): TypeCategory {
  return CATEGORY[type];
}

export interface TypeInfo {
  type?: string | null;
  oid?: number | null;
  is_binary?: boolean | null;
}

export interface LogicalColumn {
  name: string;
  rawType: TypeInfo;
  logicalType: LogicalType;
  /** Position (decimal text) under which a cached result addresses the column. */
  mappedName?: string;
}

/** A result column as the native side reports it. */
export interface Column {
  name: string;
  type?: string | null;
  oid?: number | null;
  is_binary?: boolean | null;
}

export function logicalColumnToColumn(c: LogicalColumn): Column {
  return { name: c.name, type: c.rawType.type, oid: c.rawType.oid, is_binary: c.rawType.is_binary };
}

export function columnKey(c: Pick<LogicalColumn, 'name' | 'mappedName'>): string {
  return c.mappedName ?? c.name;
}

export function isSameColumn(a: Pick<LogicalColumn, 'name' | 'mappedName'>, b: Pick<LogicalColumn, 'name' | 'mappedName'>): boolean {
  return columnKey(a) === columnKey(b);
}
