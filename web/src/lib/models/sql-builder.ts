// The one SQL builder: templates of literal text pieces with typed values between
// them, rendered per engine either with numbered placeholders (values travel
// separately) or with every value escaped into the text. Identifiers and values
// reach the text only through the engine's escapers or as placeholders.

import { err, ok, unexpected, type DbError, type DbResult, type TypeInfo } from '@veltrane/shared';
import type { LiteralInput } from '$lib/models/pg-format';
import type { SqlFunctions } from '$lib/models/sql-functions';

export interface SafeSql {
  query: string;
  bindValues: string[];
}

export interface IdentValue {
  readonly kind: 'ident';
  readonly text: string;
}
export interface RawValue {
  readonly kind: 'raw';
  readonly text: string;
}
export interface LiteralValue {
  readonly kind: 'literal';
  readonly text: Promise<DbResult<string>>;
}
export interface BindValue {
  readonly kind: 'bind';
  readonly value: string;
  readonly castTo?: TypeInfo;
}
export type SqlValue = IdentValue | RawValue | LiteralValue | BindValue;

export interface SqlFragment {
  readonly kind: 'fragment';
  readonly pieces: readonly string[];
  readonly values: readonly SqlValue[];
}
export type NonEmptySqlFragment = SqlFragment;
export interface EmptySqlFragment {
  readonly kind: 'empty';
}
/** Stands for an absent optional clause; renders as no text. */
export const emptyFragment: EmptySqlFragment = Object.freeze({ kind: 'empty' });

export type TemplateValue = SqlValue | SqlFragment | EmptySqlFragment;

export const dateUnits = ['year', 'month', 'day', 'quarter'] as const;
export type DateUnit = (typeof dateUnits)[number];
export const isDateUnit = (u: unknown): u is DateUnit => (dateUnits as readonly unknown[]).includes(u);

export type ParamStyle = 'qmark' | 'numberedDollar';
export type BindSymbolType = 'questionMark' | 'numberedDollar';

export type FragmentFn = (pieces: readonly string[], ...values: TemplateValue[]) => SqlFragment;
export type SqlFn = (pieces: readonly string[], ...values: TemplateValue[]) => Promise<DbResult<SafeSql>>;

export interface MakeSqlFuncsParams {
  fragment: FragmentFn;
  ident: (name: string) => IdentValue;
  bind: (value: string | number, castTo?: TypeInfo) => BindValue | LiteralValue;
  literal: (value: LiteralInput, castTo?: TypeInfo) => LiteralValue;
  raw: (text: string) => RawValue;
  paramStyle?: ParamStyle;
}
export interface FragmentBuilderParams extends MakeSqlFuncsParams {
  funcs: SqlFunctions;
}
export interface SqlBuilderParams extends FragmentBuilderParams {
  sql: SqlFn;
}
export type SqlBuilder = (params: SqlBuilderParams) => Promise<DbResult<SafeSql>> | DbResult<SafeSql>;
export type BindOverrideFunc = (param: BindValue) => string | undefined;

export type IdentifierEscaper = (name: string) => string;
/** `clientId`: the client whose session runs the statement (MySQL escapes for its sql_mode); the default one without it. */
export type LiteralEscaper = (value: LiteralInput, castTo?: TypeInfo, clientId?: string) => Promise<DbResult<string>> | DbResult<string>;

const raw = (text: string): RawValue => ({ kind: 'raw', text });

/** Makes a flat fragment: nested fragments are spliced, the empty fragment leaves an empty slot. */
export function fragment(pieces: readonly string[], ...values: TemplateValue[]): SqlFragment {
  if (pieces.length !== values.length + 1) unexpected('Unexpected state: Expected exactly one more string than values');
  const outPieces: string[] = [pieces[0]];
  const outValues: SqlValue[] = [];
  values.forEach((value, i) => {
    const following = pieces[i + 1];
    if (value.kind === 'empty') {
      outPieces.push(following);
      outValues.push(raw(''));
    } else if (value.kind === 'fragment') {
      outPieces[outPieces.length - 1] += value.pieces[0];
      outPieces.push(...value.pieces.slice(1));
      outPieces[outPieces.length - 1] += following;
      outValues.push(...value.values);
    } else {
      outPieces.push(following);
      outValues.push(value);
    }
  });
  if (outPieces.length !== outValues.length + 1) {
    console.error(`flattened pieces: ${outPieces.length}, values: ${outValues.length}`);
    unexpected('Unexpected state: Expected exactly one more flattened string than values');
  }
  return { kind: 'fragment', pieces: outPieces, values: outValues };
}

export const joinSeparators = [' ', ', ', '; ', ' AND ', ' OR ', 'UNION ALL', '\n'] as const;
export type JoinSeparator = (typeof joinSeparators)[number];

export function joinFragments(separator: JoinSeparator, fragments: readonly SqlFragment[]): SqlFragment {
  if (fragments.length === 0) return { kind: 'fragment', pieces: [''], values: [] };
  const sep = separator === 'UNION ALL' ? '\n\nUNION ALL\n\n' : separator;
  const pieces = [...fragments[0].pieces];
  const values = [...fragments[0].values];
  for (const f of fragments.slice(1)) {
    pieces[pieces.length - 1] += sep + f.pieces[0];
    pieces.push(...f.pieces.slice(1));
    values.push(...f.values);
  }
  return { kind: 'fragment', pieces, values };
}

type Resolved = { kind: 'text'; text: string } | { kind: 'bind'; param: BindValue };

async function resolveAll(values: readonly SqlValue[]): Promise<DbResult<Resolved[]>> {
  // Resolved concurrently; the first failure in text order wins.
  const settled = await Promise.all(
    values.map(async (v): Promise<DbResult<Resolved>> => {
      if (v.kind === 'literal') {
        const r = await v.text;
        return r.ok ? ok({ kind: 'text', text: r.data }) : r;
      }
      if (v.kind === 'bind') return ok({ kind: 'bind', param: v });
      return ok({ kind: 'text', text: v.text });
    })
  );
  const out: Resolved[] = [];
  for (const r of settled) {
    if (!r.ok) return r;
    out.push(r.data);
  }
  return ok(out);
}

const toLiteralValue = (r: Promise<DbResult<string>> | DbResult<string>): LiteralValue => ({
  kind: 'literal',
  text: Promise.resolve(r).catch((e: unknown): DbResult<string> => err<DbError>({ code: 'other', message: String(e) }))
});

function baseParams(identEsc: IdentifierEscaper, literalEsc: LiteralEscaper) {
  return {
    fragment,
    ident: (name: string): IdentValue => ({ kind: 'ident', text: identEsc(name) }),
    literal: (value: LiteralInput, castTo?: TypeInfo): LiteralValue => toLiteralValue(literalEsc(value, castTo)),
    raw
  };
}

export interface BindParamOptions {
  explicitCast: boolean;
  bindOverride?: BindOverrideFunc;
}

export function makeBindParamSqlBuilder(
  identEsc: IdentifierEscaper,
  literalEsc: LiteralEscaper,
  bindSymbolType: BindSymbolType,
  makeSqlFuncs: (p: MakeSqlFuncsParams) => SqlFunctions,
  opts: BindParamOptions
): SqlBuilderParams {
  const paramStyle: ParamStyle = bindSymbolType === 'questionMark' ? 'qmark' : 'numberedDollar';
  const base: MakeSqlFuncsParams = {
    ...baseParams(identEsc, literalEsc),
    bind: (value: string | number, castTo?: TypeInfo): BindValue => ({ kind: 'bind', value: String(value), castTo }),
    paramStyle
  };
  const sql: SqlFn = async (pieces, ...values) => {
    const flat = fragment(pieces, ...values);
    const resolved = await resolveAll(flat.values);
    if (!resolved.ok) return resolved;
    const bindValues: string[] = [];
    let query = flat.pieces[0];
    resolved.data.forEach((v, i) => {
      if (v.kind === 'text') query += v.text;
      else {
        const override = opts.bindOverride?.(v.param);
        if (override) query += override;
        else {
          bindValues.push(v.param.value);
          const symbol = paramStyle === 'qmark' ? '?' : `$${bindValues.length}`;
          const type = v.param.castTo?.type;
          query += opts.explicitCast && type ? `CAST(${symbol} AS ${type})` : symbol;
        }
      }
      query += flat.pieces[i + 1];
    });
    return ok({ query, bindValues });
  };
  return { ...base, funcs: makeSqlFuncs(base), sql };
}

export function makeClientEscapedSqlBuilder(
  identEsc: IdentifierEscaper,
  literalEsc: LiteralEscaper,
  makeSqlFuncs: (p: MakeSqlFuncsParams) => SqlFunctions
): SqlBuilderParams {
  const common = baseParams(identEsc, literalEsc);
  const base: MakeSqlFuncsParams = {
    ...common,
    // Escaped at once, so a failing escape surfaces when the template renders.
    bind: (value: string | number, castTo?: TypeInfo): LiteralValue => common.literal(value, castTo)
  };
  const sql: SqlFn = async (pieces, ...values) => {
    const flat = fragment(pieces, ...values);
    const resolved = await resolveAll(flat.values);
    if (!resolved.ok) return resolved;
    let query = flat.pieces[0];
    resolved.data.forEach((v, i) => {
      query += v.kind === 'text' ? v.text : v.param.value;
      query += flat.pieces[i + 1];
    });
    return ok({ query, bindValues: [] });
  };
  return { ...base, funcs: makeSqlFuncs(base), sql };
}

/** Renders a fragment with the given builder. */
export function renderFragment(params: SqlBuilderParams, f: SqlFragment): Promise<DbResult<SafeSql>> {
  return params.sql`${f}`;
}
