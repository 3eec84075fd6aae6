import { afterEach, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import EngineIcon from '$lib/components/connections/EngineIcon.svelte';
import ConnectionKindIcon from '$lib/components/connections/ConnectionKindIcon.svelte';

afterEach(cleanup);

// The connection chooser and the sidebar show an engine with the same letters in the same colour.
it.each(['postgresql', 'cockroachdb', 'mysql', 'sqlite', 'duckdb', 'chdb'])('%s looks the same in the chooser and the sidebar', (kind) => {
  const sidebar = render(EngineIcon, { props: { kind } }).container.querySelector('.engine') as HTMLElement;
  const chooser = render(ConnectionKindIcon, { props: { variant: kind } }).container.querySelector('.kind-icon') as HTMLElement;
  expect(sidebar.style.getPropertyValue('--engine')).not.toBe('');
  expect(chooser.textContent).toBe(sidebar.textContent);
  expect(chooser.style.getPropertyValue('--tint')).toBe(sidebar.style.getPropertyValue('--engine'));
});
