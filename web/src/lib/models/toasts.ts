// Toast helpers over the page's toast notifier.
import { toast } from 'svelte-sonner';
import type { Result, VeltraneError } from './result';
import { showErrorModal } from './global-modals';

export interface ToastOptions {
  description?: string;
  duration?: number;
  action?: { label: string; onClick: () => void };
}

export type ToastKind = 'success' | 'error' | 'warning' | 'info';

export function showToast(kind: ToastKind, title: string, opts: ToastOptions = {}): string | number {
  return toast[kind](title, opts);
}

type ToastSpec = { title: string } & ToastOptions;

/** A loading toast until the result settles, then a success or error toast. */
export async function toastResultPromise<T, E>(
  promise: Promise<Result<T, E>>,
  opts: { loading?: string; ok?: (data: T) => ToastSpec; error?: (error: E) => ToastSpec } = {}
): Promise<Result<T, E>> {
  const id = toast.loading(opts.loading ?? 'Loading...', { duration: Number.POSITIVE_INFINITY });
  try {
    const result = await promise;
    const spec = result.ok
      ? (opts.ok?.(result.data) ?? { title: 'Success' })
      : (opts.error?.(result.error) ?? { title: 'Error' });
    const { title, ...rest } = spec;
    toast[result.ok ? 'success' : 'error'](title, { duration: 10_000, ...rest, id });
    return result;
  } catch (e) {
    toast.dismiss(id);
    throw e;
  }
}

/** An error (or warning) toast whose "Details" action opens the error dialog. */
export function toastError(error: VeltraneError | string, opts: { asWarning?: boolean } = {}) {
  const e: VeltraneError = typeof error === 'string' ? { message: error } : error;
  return toast[opts.asWarning ? 'warning' : 'error'](e.message, {
    description: e.detail?.length ? e.detail.join('\n') : undefined,
    action: { label: 'Details', onClick: () => showErrorModal(e) }
  });
}
