// MySQL binary values (BLOB, BINARY, VARBINARY) as the page shows and exports
// them: "0x" and lower-case hex digits. The native side sends that form; a
// persisted result file written by an earlier version holds the bytes
// themselves where they were UTF-8, so a blob holding text, or a single NUL,
// would show as text or an empty cell.
const hexForm = /^0x[0-9a-f]*$/;

export function mysqlBinaryText(value: string): string {
  if (hexForm.test(value)) return value;
  let out = '0x';
  for (const byte of new TextEncoder().encode(value)) out += byte.toString(16).padStart(2, '0');
  return out;
}

/** The same rule in DuckDB SQL, over a result file's text column. */
export const mysqlBinaryTextSql = (expr: string) =>
  `CASE WHEN regexp_full_match(${expr}, '${hexForm.source.slice(1, -1)}') THEN ${expr} ELSE '0x' || lower(hex(${expr})) END`;
