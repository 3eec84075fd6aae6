// Pieces of the table-explorer screen as drawn: the toolbar's assistant
// toggle, the type categories of a column choice and the editor's size.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import type { LogicalColumn, SelectConfig } from '@veltrane/shared';
import TableExplorerMenu from '$lib/components/queries/table-explorer/TableExplorerMenu.svelte';
import ColumnSelector from '$lib/components/queries/table-explorer/ColumnSelector.svelte';
import SelectConfigBuilder from '$lib/components/queries/table-explorer/SelectConfigBuilder.svelte';

afterEach(cleanup);

const createdAt: LogicalColumn = { name: 'created_at', rawType: { type: 'date', oid: 1082, is_binary: false }, logicalType: 'date' };
const lastWeek: SelectConfig = {
  visualization: { type: 'table' },
  metrics: [],
  dimensions: [],
  dateRange: { type: 'last_7_days', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'none' } }
};

describe('the table-explorer screen', () => {
  it.each([
    ['a host that toggles the assistant input', true, ['Refresh', 'Generate with AI', 'Filters & Query Settings', 'Edit']],
    ['a host without one', false, ['Refresh', 'Filters & Query Settings', 'Edit']]
  ])('the toolbar of %s', async (_, withToggle, buttons) => {
    const onToggleAiInput = vi.fn();
    render(TableExplorerMenu, { props: { state: undefined, ...(withToggle ? { onToggleAiInput } : {}) } });
    expect(screen.getAllByRole('button').map((b) => b.textContent?.replace(/[✦⌘]|Ctrl\+\S+/g, '').trim())).toEqual(buttons);
    if (!withToggle) return;
    await fireEvent.click(screen.getByRole('button', { name: /Generate with AI/ }));
    expect(onToggleAiInput).toHaveBeenCalledOnce();
  });

  it('offers the type categories as Categorical, Numeric, Datetime', () => {
    render(ColumnSelector, { props: { columns: [createdAt], value: { column: createdAt, typeCategory: 'temporal' }, onChange: () => {} } });
    const select = screen.getByRole('combobox', { name: 'Data type' });
    expect([...select.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['Categorical', 'Numeric', 'Datetime']);
  });

  it.each([
    ['small', 'sm' as const],
    ['regular', 'md' as const]
  ])('draws the configuration editor %s when asked', (_, size) => {
    const view = render(SelectConfigBuilder, { props: { columns: [createdAt], config: lastWeek, engine: 'postgresql', readOnly: true, size } });
    expect(view.container.querySelector('.builder')?.classList.contains(`builder-${size}`)).toBe(true);
    expect(view.container.querySelector('.range-trigger')?.classList.contains(`range-${size}`)).toBe(true);
  });
});
