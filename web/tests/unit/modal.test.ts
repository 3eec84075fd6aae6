// Escape closes the topmost dialog wherever the focus is: inside it, or on
// the page's body after the focused button went away; the dialog below stays.
import { afterEach, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import Modal from '$lib/components/ui/Modal.svelte';

afterEach(() => cleanup());

it.each([
  ['inside the dialog', () => screen.getByRole('button', { name: 'Close' })],
  ["on the page's body", () => document.body]
])('Escape with the focus %s closes only the topmost dialog', async (_, target) => {
  const closed: string[] = [];
  render(Modal, { isOpen: true, title: 'Below', onClose: (action: string) => void closed.push(`below ${action}`) });
  render(Modal, { isOpen: true, title: 'Above', closeButton: true, overlayPriority: 2, onClose: (action: string) => void closed.push(`above ${action}`) });
  await screen.findByText('Above');
  const el = target();
  if (el === document.body) (document.activeElement as HTMLElement | null)?.blur();
  else el.focus();
  await fireEvent.keyDown(el, { key: 'Escape' });
  expect(closed).toEqual(['above escape']);
});
