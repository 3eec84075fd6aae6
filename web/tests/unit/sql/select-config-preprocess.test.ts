import { describe, expect, it } from 'vitest';
import { preprocessDateRange } from '$lib/models/select-config';
import { type DateRangeWithColumn } from '@veltrane/shared';
import { col } from '../../../packages/shared/tests/support/fixtures';

const createdAt = col('created_at', 'timestamp', 'timestamp');

describe('preprocessDateRange', () => {
  const now = new Date('2025-06-14T10:00:00Z');
  const ref: DateRangeWithColumn = { type: 'matchesInput', inputName: 'period', column: createdAt, compareTo: { type: 'previousYear' } };

  it('adds computed bounds', () => {
    const r = preprocessDateRange({ type: 'today', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'none' } }, 'not allowed', now);
    expect(r.ok && r.data.type !== 'none' && r.data.computedValue).toEqual({ start: '2025-06-14T00:00:00+00:00', end: '2025-06-14T23:59:59.999+00:00' });
  });

  it('takes a referenced input with the reference column and comparison', () => {
    const r = preprocessDateRange(ref, [{ name: 'period', value: { type: 'yesterday', timezone: 'Europe/Berlin' } }], now);
    expect(r).toEqual({
      ok: true,
      data: {
        type: 'yesterday',
        timezone: 'Europe/Berlin',
        column: createdAt,
        compareTo: { type: 'previousYear' },
        computedValue: { start: '2025-06-13T00:00:00+02:00', end: '2025-06-13T23:59:59.999+02:00' }
      }
    });
  });

  it('treats an input holding none as no range but keeps its zone', () => {
    expect(preprocessDateRange(ref, [{ name: 'period', value: { type: 'none', timezone: 'Asia/Tokyo' } }], now)).toEqual({
      ok: true,
      data: { type: 'none', compareTo: { type: 'none' }, timezone: 'Asia/Tokyo' }
    });
  });

  it('reports a missing input and refuses references where inputs are not allowed', () => {
    expect(preprocessDateRange(ref, [], now)).toEqual({ ok: false, error: 'Date range input "period" not found' });
    expect(() => preprocessDateRange(ref, 'not allowed', now)).toThrow('Date range input is not allowed');
  });
});
