import { describe, expect, it } from 'vitest';
import { sqlSuggestions, resolveDottedName } from '$lib/models/editor/sql-completion';
import { lowercaseEntities } from '$lib/components/connections/entities-store';
import type { CompletionInfo } from '$lib/models/native-types';
import { table, tree } from './fixtures';

const pgQuote = (n: string) => (/^[a-z_][a-z0-9_]*$/.test(n) ? n : `"${n}"`);

const shop = tree({
  public: [table('users', { id: 'int4', Name: 'text' }), table('x', { a: 'int4' }), table('active_users', { id: 'int4' }, 'view')],
  sales: [table('x', { b: 'text' }), table('orders', { id: 'int4', user_id: 'int4' })]
});

function suggest(info: Partial<CompletionInfo>, entities = shop) {
  const full: CompletionInfo = { identifiers: [], suggest_entities_for_identifier: null, preferred_suggestion: 'Unknown', ...info };
  return sqlSuggestions(full, { entities, lowercase: lowercaseEntities(entities)!, quote: pgQuote });
}
const labels = (s: { label: string }[]) => s.map((x) => x.label);

describe('SQL completion', () => {
  it('offers only "*" and the columns of an aliased table after its alias and a dot', () => {
    const s = suggest({ identifiers: [{ identifier: ['users'], alias: 'a' }], suggest_entities_for_identifier: ['A'] });
    expect(labels(s)).toEqual(['*', 'Name', 'id']);
    expect(s[1]).toMatchObject({ insertText: '"Name"', detail: 'text' });
  });

  it('prefixes columns by schema and table when two unaliased tables share a name', () => {
    const s = suggest({
      identifiers: [
        { identifier: ['public', 'x'], alias: null },
        { identifier: ['sales', 'x'], alias: null }
      ],
      preferred_suggestion: 'Columns'
    });
    const columns = s.filter((x) => x.kind === 'column');
    expect(labels(columns)).toEqual(['public.x.a', 'sales.x.b']);
    expect(columns[0].detail).toBe('int4 - public.x');
  });

  it('groups columns for a select: stars first, then columns, mentioned tables, other tables, keywords and functions', () => {
    const s = suggest({
      identifiers: [
        { identifier: ['users'], alias: 'u' },
        { identifier: ['sales', 'orders'], alias: null }
      ],
      preferred_suggestion: 'ColumnsForSelect'
    });
    expect(s.slice(0, 3).map((x) => [x.label, x.sortText])).toEqual([
      ['*', '0_0'],
      ['orders.*', '0_1'],
      ['u.*', '0_1']
    ]);
    expect(labels(s.filter((x) => x.sortText === '0_2'))).toEqual(['orders.id', 'orders.user_id', 'u."Name"', 'u.id']);
    const mentioned = s.filter((x) => x.sortText === '1');
    expect(mentioned.map((x) => [x.label, x.detail])).toEqual([
      ['u', 'public.users - Table'],
      ['sales.orders', 'Table']
    ]);
    expect(labels(s.filter((x) => x.sortText === '2'))).toEqual(['public.x', 'public.active_users', 'sales.x']);
    expect(s.filter((x) => x.sortText.startsWith('3_')).map((x) => [x.label, x.sortText, x.detail])).toEqual([
      ['SELECT', '3_0', 'Keyword'],
      ['WINDOW', '3_2_3', 'Keyword'],
      ['count', '3_1', 'Counts rows']
    ]);
    expect(s.find((x) => x.label === 'count')?.documentation).toBe('`count(x)`');
  });

  it.each([
    ['None', []],
    ['Tables', ['public.users', 'public.x', 'sales.x', 'sales.orders']],
    ['Views', ['public.active_users']]
  ] as const)('answers %s', (preferred, expected) => {
    expect(labels(suggest({ preferred_suggestion: preferred }))).toEqual(expected);
  });

  it('finds a table by its bare name and by schema and name', () => {
    const users = suggest({ preferred_suggestion: 'Tables' })[0];
    expect(users.filterText).toBe('users public.users');
  });

  it('after a schema and a dot offers its tables, and after a table its columns, ignoring case', () => {
    expect(labels(suggest({ suggest_entities_for_identifier: ['SALES'] }))).toEqual(['orders', 'x']);
    expect(labels(suggest({ suggest_entities_for_identifier: ['Sales', 'Orders'] }))).toEqual(['id', 'user_id']);
  });

  it('names catalogs only when the connection has several', () => {
    const two = tree({ main: [table('t', { c: 'INTEGER' })] }, { catalogs: ['db1', 'db2'] });
    expect(labels(suggest({ preferred_suggestion: 'Tables' }, two))).toEqual(['db1.main.t', 'db2.main.t']);
    const lower = lowercaseEntities(two)!;
    expect(resolveDottedName(lower, ['DB1'], { catalogs: true }).catalogs.map((c) => c.name)).toEqual(['db1']);
    expect(resolveDottedName(lower, ['db1', 'main', 't', 'c'], { tables: true }).tables).toEqual([]);
    expect(labels(suggest({ suggest_entities_for_identifier: ['db2'] }, two))).toEqual(['main']);
  });
});
