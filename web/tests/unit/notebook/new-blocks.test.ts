import { describe, expect, it } from 'vitest';
import { makeDefaultDoc, type Block, type NotebookDocumentData } from '$lib/models/documents/notebook-types';
import {
  newCodeBlock,
  newDataTableBlock,
  newDocumentInputBlock,
  newRichTextBlock,
  newSqlBlock
} from '$lib/models/documents/new-blocks';

/** A document that took each block in a row of its own, as the insertion bars add them. */
function docWith(...make: ((doc: { data: NotebookDocumentData }) => Block)[]) {
  const doc = { data: makeDefaultDoc() };
  for (const m of make) {
    const b = m(doc);
    doc.data.blocks[b.nodeId] = b;
    doc.data.layout.push({ rowId: `r${doc.data.layout.length}`, cols: [{ nodeId: b.nodeId, colStart: 1, colEnd: 19 }] });
  }
  return doc;
}
const names = (doc: { data: NotebookDocumentData }) =>
  Object.values(doc.data.blocks).map((b) => [b.data.blockName, 'resultName' in b.data ? b.data.resultName : undefined]);

describe('names of new blocks', () => {
  it.each([
    ['text inputs', 'text', [['Input 1', 'input_1'], ['Input 2', 'input_2'], ['Input 3', 'input_3']]],
    ['date inputs', 'dateRange', [['Date range 1', 'date_range_1'], ['Date range 2', 'date_range_2'], ['Date range 3', 'date_range_3']]],
    ['toggles', 'toggle', [['Toggle 1', 'toggle_1'], ['Toggle 2', 'toggle_2'], ['Toggle 3', 'toggle_3']]]
  ] as const)('three %s count up', (_, kind, want) => {
    const make = (doc: { data: NotebookDocumentData }) => newDocumentInputBlock(kind, doc);
    expect(names(docWith(make, make, make))).toEqual(want);
  });

  it('gives every kind its label and the first free number, results their own count', () => {
    const doc = docWith(
      (d) => newSqlBlock(d),
      (d) => newSqlBlock(d, { resultName: 'result_2' }),
      (d) => newSqlBlock(d),
      (d) => newCodeBlock(d),
      (d) => newRichTextBlock(d),
      (d) => newDataTableBlock(d)
    );
    expect(names(doc)).toEqual([
      ['sql 1', 'result_1'],
      ['sql 2', 'result_2'],
      ['sql 3', 'result_3'],
      ['code 1', undefined],
      ['text 1', undefined],
      ['data 1', undefined]
    ]);
  });

  it('starts inputs with their empty values', () => {
    const doc = { data: makeDefaultDoc() };
    expect(['text', 'dateRange', 'toggle'].map((k) => newDocumentInputBlock(k as 'text', doc).data.input)).toEqual([
      { type: 'text', value: '' },
      { type: 'dateRange', value: { type: 'none', timezone: null } },
      { type: 'toggle', value: false }
    ]);
  });
});

describe('the connection of a SQL block from the block menu', () => {
  const pg = { connId: 'pg', dbVariant: 'postgresql', isSessionDb: false };
  const duck = { connId: 'duck', dbVariant: 'duckdb', isSessionDb: false };

  it('is that of the last SQL block in reading order that has one', () => {
    const doc = docWith(
      (d) => newSqlBlock(d, { connInfo: pg }),
      (d) => newSqlBlock(d, { connInfo: duck }),
      (d) => newSqlBlock(d)
    );
    // Reading order, not insertion order: the duck block moves to the top.
    doc.data.layout.unshift(doc.data.layout.splice(1, 1)[0]);
    expect(newSqlBlock(doc, { fromBlockMenu: true }).data.connInfo).toEqual(pg);
  });

  it('is none in a notebook without one, and only from the block menu', () => {
    expect(newSqlBlock(docWith(), { fromBlockMenu: true }).data.connInfo).toBeUndefined();
    expect(newSqlBlock(docWith((d) => newSqlBlock(d, { connInfo: pg }))).data.connInfo).toBeUndefined();
  });
});
