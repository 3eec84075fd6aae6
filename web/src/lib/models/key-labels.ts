// How tooltips and menus write a key combination on this platform: Control
// is the command key, and the names are joined by "+", as in "Ctrl+↵".
// Components name keys as the keyboard map does ("Mod" for Control, "Enter",
// "Shift", "Backspace", or the letter) and never write them out themselves.

const written: Record<string, string> = { Mod: 'Ctrl', Shift: 'Shift', Alt: 'Alt', Enter: '↵', Backspace: 'Backspace', Escape: 'Esc' };

export function keyLabel(...keys: string[]): string {
  return keys.map((k) => written[k] ?? (k.length === 1 ? k.toUpperCase() : k)).join('+');
}
