// What features place into the main screen: the workspace view, handlers
// that live while the screen is shown (such as the keyboard-shortcut handler)
// and the questions a close request asks before the screen goes.
import type { ScreenLoader } from './LazyScreen.svelte';

export const mainScreenParts: {
  /** Loads the workspace view's code; the main screen shows the loading state meanwhile. */
  workspaceView?: ScreenLoader;
  onMount: (() => (() => void) | void)[];
  /** Each says whether the window may close; one "no" keeps it. */
  mayClose: (() => Promise<boolean>)[];
} = { onMount: [], mayClose: [] };
