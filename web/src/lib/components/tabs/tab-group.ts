// State a tab group shares with its tabs and panels.
import { getContext, setContext } from 'svelte';

export interface TabGroupState {
  readonly selected: string | undefined;
  readonly keepAllPanels: boolean;
  readonly hideActivePanel: boolean;
  select(key: string): void;
  middleClick(key: string): void;
}

const key = Symbol('tab-group');

export const setTabGroup = (state: TabGroupState) => setContext(key, state);
export const getTabGroup = () => getContext<TabGroupState>(key);
