// What features place into the main screen: the workspace view, the parts of
// the title bar, and handlers that live while the screen is shown (such as
// the keyboard-shortcut handler).
import type { Component } from 'svelte';

export const mainScreenParts: {
  workspaceView?: Component<never>;
  titleBarItems: Component<never>[];
  onMount: (() => (() => void) | void)[];
} = { titleBarItems: [], onMount: [] };
