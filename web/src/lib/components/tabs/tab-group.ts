// The state a tab group shares with its tabs and panels.
import { getContext, setContext } from 'svelte';

export interface TabGroupContext {
  readonly selected: string | undefined;
  readonly keepAllPanels: boolean;
  readonly hideActivePanel: boolean;
  select(key: string): void;
}

const key = Symbol('tab-group');

export const setTabGroup = (ctx: TabGroupContext) => setContext(key, ctx);

export function getTabGroup(): TabGroupContext {
  const ctx = getContext<TabGroupContext | undefined>(key);
  if (!ctx) throw new Error('A tab or tab panel is used outside a tab group');
  return ctx;
}
