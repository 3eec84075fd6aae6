import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import Pagination from '$lib/components/queries/Pagination.svelte';

afterEach(cleanup);

const noop = () => undefined;

describe('the row counter', () => {
  it.each([
    // mode, from, to, total, counter, tooltip, page buttons
    ['table', 51, 100, 120, '51 to 100 of 120', null, true],
    ['table', 1, 1, 1, '1 of 1 row', null, true],
    ['table', 0, 0, 0, '0 of 0 rows', null, true],
    ['totals', 1, 50, 1200, '1,200 rows', null, false],
    ['chart', 1, 3, 3, '3 rows', null, false],
    ['chart', 1, 1, 1, '1 row', null, false],
    ['chart', 1, 1000, 5000, '1,000 of 5,000', 'The first 1,000 rows are shown as this chart only supports up to 1,000 rows.', false]
  ] as const)('%s rows %i to %i of %i: "%s"', (mode, resultsFrom, resultsTo, resultsTotal, counter, tooltip, buttons) => {
    const { container, queryByRole } = render(Pagination, {
      props: { resultsFrom, resultsTo, resultsTotal, onPrevious: noop, onNext: noop, onlyTotals: mode === 'totals', chartMode: mode === 'chart' }
    });
    const shown = container.querySelector('.counter') as HTMLElement;
    expect(shown.textContent?.trim()).toBe(counter);
    expect(shown.getAttribute('title')).toBe(tooltip);
    expect(!!queryByRole('button', { name: 'Next page' })).toBe(buttons);
  });
});
