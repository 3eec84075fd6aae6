// The settings tab "Python Interpreters" with a path registered twice (the
// list allows it): both entries show, and Remove takes only the one clicked.
import { afterEach, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { installFakeBridge } from '../fake_bridge';
import { settingsStore } from '$lib/components/stores';
import { settingsModal } from '$lib/models/global-modals';
import SettingsModal from '$lib/components/modals/SettingsModal.svelte';

afterEach(() => cleanup());

it('shows an interpreter registered twice twice and removes only the entry clicked', async () => {
  const twice = { path: '/opt/py/bin/python', version: '3.12.1' };
  const other = { path: '/usr/bin/python3', version: '3.11.2' };
  installFakeBridge(window, { storeFiles: { '.settings': { data: { hasAiApiKey: {}, lastUsedAiModel: {}, customPythonInterpreters: [twice, other, twice] } } } });
  await settingsStore.init();
  settingsModal.set({ tab: 'python' });
  render(SettingsModal);

  const entries = () => screen.getAllByRole('listitem').filter((li) => li.querySelector('code'));
  await waitFor(() => expect(entries().map((li) => li.querySelector('code')!.textContent)).toEqual([twice.path, other.path, twice.path]));
  await fireEvent.click(within(entries()[2]).getByRole('button', { name: 'Remove' }));
  await waitFor(() => expect(entries().map((li) => li.querySelector('code')!.textContent)).toEqual([twice.path, other.path]));
  expect(settingsStore.value.customPythonInterpreters).toEqual([twice, other]);
});
