// What features place into the main screen: the workspace view and handlers
// that live while the screen is shown (such as the keyboard-shortcut handler).
import type { Component } from 'svelte';

export const mainScreenParts: {
  workspaceView?: Component<never>;
  onMount: (() => (() => void) | void)[];
} = { onMount: [] };
