// How a notebook's SQL templates are written for one database: its identifier
// quoting, literal escaping, casts from text and its true, false and extreme
// date constants, all from the database's own SQL builder.
import type { Database } from '../../db/db';
import type { TemplateTarget } from '../../commands';
import { err, ok } from '../../result';
import type { LogicalType } from '@veltrane/shared';
import type { SqlFragment } from '$lib/models/sql-builder';

/** The text of a constant fragment (raw pieces only). */
function constantText(f: SqlFragment): string {
  let out = '';
  f.pieces.forEach((piece, i) => {
    out += piece;
    const v = f.values[i];
    if (v && (v.kind === 'raw' || v.kind === 'ident')) out += v.text;
  });
  return out;
}

const extremeKeys = {
  date: ['maxDate', 'minDate'],
  timestamp: ['maxTimestamp', 'minTimestamp'],
  timestampTz: ['maxTimestampTz', 'minTimestampTz']
} as const;

/** `clientId`: the client the rendered query runs on; MySQL escapes for its session's sql_mode. */
export function templateTargetFor(db: Database, clientId?: string): TemplateTarget {
  const funcs = db.sqlBuilderFor(clientId).funcs;
  return {
    quoteIdentifier: (name) => db.escapeIdentifier(name),
    escapeLiteral: async (value) => {
      const r = await db.escapeLiteral(value, undefined, { clientId });
      return r.ok ? ok(r.data) : err(r.error.message);
    },
    castTemplate: (valueType) => funcs.fromStringCastTemplate(valueType as Exclude<LogicalType, 'other'>),
    extremeValue: (valueType, which) => constantText(funcs[extremeKeys[valueType][which === 'max' ? 0 : 1]]),
    trueLiteral: constantText(funcs.true),
    falseLiteral: constantText(funcs.false)
  };
}
