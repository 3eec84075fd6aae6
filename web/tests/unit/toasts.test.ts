import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

const calls: unknown[][] = [];
vi.mock('svelte-sonner', () => {
  const record = (kind: string) => (...args: unknown[]) => (calls.push([kind, ...args]), 'toast-1');
  return {
    toast: {
      loading: record('loading'),
      success: record('success'),
      error: record('error'),
      warning: record('warning'),
      info: record('info'),
      dismiss: record('dismiss')
    }
  };
});

const { toastError, toastResultPromise } = await import('$lib/models/toasts');
const { errorModal } = await import('$lib/models/global-modals');

beforeEach(() => {
  calls.length = 0;
});

describe('toastResultPromise', () => {
  it.each([
    [{ ok: true, data: 3 }, {}, ['success', 'Success', { duration: 10_000, id: 'toast-1' }]],
    [{ ok: false, error: 'nope' }, {}, ['error', 'Error', { duration: 10_000, id: 'toast-1' }]],
    [
      { ok: true, data: 3 },
      { ok: (n: number) => ({ title: `Saved ${n}`, duration: 2000 }) },
      ['success', 'Saved 3', { duration: 2000, id: 'toast-1' }]
    ]
  ])('replaces the loading toast for %j', async (result, opts, expected) => {
    const r = await toastResultPromise(Promise.resolve(result as never), opts as never);
    expect(r).toEqual(result);
    expect(calls[0].slice(0, 2)).toEqual(['loading', 'Loading...']);
    expect(calls[1]).toEqual(expected);
  });
});

describe('toastError', () => {
  it('joins the detail lines and offers the error dialog', () => {
    toastError({ message: 'Import failed', detail: ['line 1', 'line 2'] }, { asWarning: true });
    const [kind, title, opts] = calls[0] as [string, string, { description: string; action: { label: string; onClick(): void } }];
    expect([kind, title, opts.description, opts.action.label]).toEqual(['warning', 'Import failed', 'line 1\nline 2', 'Details']);
    opts.action.onClick();
    expect(get(errorModal)).toMatchObject({ message: 'Import failed', detail: ['line 1', 'line 2'] });
  });
});
