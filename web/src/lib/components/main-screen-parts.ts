// What features place into the main screen: the workspace view, handlers
// that live while the screen is shown (such as the keyboard-shortcut handler)
// and the questions a close request asks before the screen goes.
import type { Component } from 'svelte';

export const mainScreenParts: {
  workspaceView?: Component<never>;
  onMount: (() => (() => void) | void)[];
  /** Each says whether the window may close; one "no" keeps it. */
  mayClose: (() => Promise<boolean>)[];
} = { onMount: [], mayClose: [] };
