// The export dialog: what the submit function gets, and what each of its
// answers leaves on screen.
import { afterEach, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';

const toasts: string[] = [];
vi.mock('$lib/models/toasts', () => ({ showToast: (_kind: string, title: string) => void toasts.push(title) }));

const { default: ExportFormBase } = await import('$lib/components/export-menu/ExportFormBase.svelte');
const { default: SaveAsCsvForm } = await import('$lib/components/export-menu/SaveAsCsvForm.svelte');

afterEach(() => {
  cleanup();
  toasts.length = 0;
});

const base = { title: 'Export to file as CSV', submitButtonText: 'Select file' };

async function submitForm() {
  await fireEvent.click(await screen.findByRole('button', { name: 'Select file' }));
  await new Promise((r) => setTimeout(r));
}

it('the CSV form hands the header choice, and the limit only when one is needed', async () => {
  const seen: unknown[] = [];
  const onSubmit = async (data: unknown) => (seen.push(data), { ok: true as const, data: { successMessage: 'Done.' } });
  render(SaveAsCsvForm, { ...base, needsLimit: true, onSubmit, onClose: () => {} });
  await fireEvent.click(await screen.findByRole('checkbox'));
  await submitForm();
  cleanup();
  render(SaveAsCsvForm, { ...base, onSubmit, onClose: () => {} });
  await submitForm();
  expect(seen).toEqual([{ header: false, limit: 10000 }, { header: true }]);
});

it.each([
  ['success', { ok: true, data: { successMessage: 'Results exported successfully.' } }, true, ['Results exported successfully.'], undefined],
  ['error', { ok: false, error: { type: 'error', message: 'disk full' } }, false, [], 'disk full'],
  ['aborted', { ok: false, error: { type: 'aborted' } }, false, [], undefined]
])('an answer of %s', async (_, answer, closes, toasted, shown) => {
  const onClose = vi.fn();
  render(ExportFormBase, { ...base, format: 'json', onSubmit: async () => answer as never, onClose });
  await submitForm();
  expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  expect(toasts).toEqual(toasted);
  if (shown) expect(screen.getByText(shown)).toBeTruthy();
  else expect(document.querySelector('.error')).toBeNull();
});

it('a Markdown limit above the clipboard maximum is refused before submitting', async () => {
  const onSubmit = vi.fn();
  render(ExportFormBase, { ...base, format: 'md', needsLimit: true, onSubmit, onClose: () => {} });
  await fireEvent.input(await screen.findByRole('spinbutton'), { target: { value: '20001' } });
  await submitForm();
  expect(onSubmit).not.toHaveBeenCalled();
  expect(screen.getByText('Limit cannot be greater than 20000 for this format.')).toBeTruthy();
});
