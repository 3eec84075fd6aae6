// The hint over an empty SQL editor, by engine, and its "select a file".
import { afterEach, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installFakeBridge } from '../../fake_bridge';
import QueryEmptyHint from '$lib/components/queries/QueryEmptyHint.svelte';

afterEach(() => cleanup());

it.each([
  ['duckdb', 'Enter a query, generate with AI, or select a file (CSV, TSV, JSON, Parquet)'],
  ['chdb', 'Enter a query, generate with AI, or select a file (CSV, TSV, JSON, Parquet)'],
  ['postgresql', 'Enter a query or generate with AI'],
  ['mysql', 'Enter a query or generate with AI'],
  ['sqlite', 'Enter a query or generate with AI'],
  [undefined, 'Enter a query or generate with AI']
])('on %s reads "%s"', (dbType, text) => {
  const { container } = render(QueryEmptyHint, { dbType: dbType as never, setValue: () => {} });
  expect(container.textContent?.replace(/\s+/g, ' ').trim()).toBe(text);
});

it('writes a select of the chosen file on chDB, and opens the assistant input', async () => {
  installFakeBridge(window, { handlers: { 'plugin:dialog|open': () => "/data/it's.csv" } });
  const setValue = vi.fn();
  const onGenerateWithAi = vi.fn();
  render(QueryEmptyHint, { dbType: 'chdb', setValue, onGenerateWithAi });
  await fireEvent.click(screen.getByRole('button', { name: 'select a file' }));
  await waitFor(() => expect(setValue).toHaveBeenCalledWith("SELECT *\nFROM file('/data/it''s.csv')"));
  await fireEvent.click(screen.getByRole('button', { name: 'generate with AI' }));
  expect(onGenerateWithAi).toHaveBeenCalledTimes(1);
});
