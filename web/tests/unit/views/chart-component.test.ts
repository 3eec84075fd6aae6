import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import { installFakeBridge, type FakeBridge } from '../../fake_bridge';
import type { LogicalColumn, SelectConfig } from '@veltrane/shared';
import Chart from '$lib/components/charts/Chart.svelte';
import LazyChart from '$lib/components/charts/LazyChart.svelte';
import EchartTooltip from '$lib/components/charts/EchartTooltip.svelte';

let fake: FakeBridge;
afterEach(() => cleanup());

const column = (name: string): LogicalColumn => ({ name, rawType: { type: 'int8', oid: 20, is_binary: false }, logicalType: 'integer' });
const created = { name: 'created_at', rawType: { type: 'date' }, logicalType: 'date' } as LogicalColumn;
const scoreCard: SelectConfig = {
  visualization: { type: 'scoreCard', invertColors: false },
  metrics: [{ id: 'm', value: { type: 'generic', aggregation: 'count_star' } }],
  dimensions: [],
  dateRange: { type: 'last_30_days', timezone: 'Etc/UTC', column: created, compareTo: { type: 'previousPeriod' } }
};

describe('the chart of a data table', () => {
  it('says there is no data for a result with columns but no rows', () => {
    render(Chart, { rows: [], columns: [column('count')], selectConfig: { ...scoreCard, visualization: { type: 'bar', stackBars: true } } });
    expect(screen.getByText('No data to display')).toBeTruthy();
  });

  it('shows a score card with its fall in red against the previous period', () => {
    render(Chart, { rows: [['80', '100']], columns: [column('count'), column('count_comparison')], selectConfig: scoreCard });
    expect(screen.getByText('80')).toBeTruthy();
    const change = screen.getByText(/-20%/);
    expect(change.className).toContain('red');
    expect(change.textContent).toContain('Decreased by');
    expect(screen.getByText('vs. previous period: 100')).toBeTruthy();
  });

  it('writes the score card as PNG bytes through the binary file call', async () => {
    fake = installFakeBridge(window, {
      handlers: { 'plugin:dialog|save': () => '/home/ann/card.png', 'plugin:fs|write_file': () => null }
    });
    // happy-dom draws nothing: the canvas stands in with a fixed image.
    const proto = HTMLCanvasElement.prototype as unknown as { getContext: () => unknown; toDataURL: () => string };
    vi.spyOn(proto, 'getContext').mockReturnValue({ scale() {}, fillRect() {}, fillText() {}, fillStyle: '', font: '', textAlign: '' });
    vi.spyOn(proto, 'toDataURL').mockReturnValue('data:image/png;base64,iVBORw0KGgo=');
    const { component } = render(Chart, { rows: [['80', '100']], columns: [column('count'), column('count_comparison')], selectConfig: scoreCard });
    await component.exportChart();
    const write = fake.calls.find((c) => c.name === 'plugin:fs|write_file');
    expect(write?.args).toEqual({ path: '/home/ann/card.png', data: 'iVBORw0KGgo=' });
    expect(fake.calls.some((c) => c.name === 'write_local_file' || c.name === 'plugin:fs|write_text_file')).toBe(false);
  });
});

describe('the chart of a notebook far from view', () => {
  const bar: SelectConfig = { ...scoreCard, visualization: { type: 'bar', stackBars: false } };
  it.each([
    ['a bar chart with rows, fixed size', bar, [['80']], true, '18rem'],
    ['a score card with rows, fixed size', scoreCard, [['80', '100']], true, '8rem'],
    ['no rows, fixed size', bar, [], true, '2.5rem'],
    ['without fixed size', scoreCard, [['80', '100']], false, '100%']
  ])('is an empty box until it comes near: %s', async (_, selectConfig, rows, fixedSize, height) => {
    const props = { rows, columns: [column('count'), column('count_comparison')], selectConfig, fixedSize };
    const { container, rerender } = render(LazyChart, { ...props, lazy: true });
    const box = container.firstElementChild as HTMLElement;
    expect([box.style.height, box.childElementCount, container.textContent?.trim()]).toEqual([height, 0, '']);
    expect(container.querySelector('.chart')).toBeNull();
    await rerender({ ...props, lazy: false });
    expect(container.querySelector('.chart')).not.toBeNull();
  });
});


describe('the chart tooltip', () => {
  it('shows each period with entries as its title and a line per entry, cell texts as text', () => {
    const { container } = render(EchartTooltip, {
      groups: [
        { title: '<img src=x>', entries: [{ label: 'n', value: '5', color: '#111111' }] },
        { title: 'Previous period', entries: [] }
      ]
    });
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText('<img src=x>')).toBeTruthy();
    expect(screen.queryByText('Previous period')).toBeNull();
    const line = screen.getByText(/^n:/);
    expect(line.textContent).toBe('n: 5');
    expect(line.querySelector('b')?.textContent).toBe('5');
    expect((line.querySelector('span') as HTMLElement).style.background).toContain('#111111');
  });
});
