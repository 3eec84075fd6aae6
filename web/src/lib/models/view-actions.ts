// Small behaviours attached to page elements: the application-wide keyboard
// map, resizing by dragging a border, clicks outside or Escape inside an
// element, scrolling to the end, padding in place of a missing scroll bar,
// text areas that grow with their text, and the focus handling of fields.
import { deepEqual } from '@veltrane/shared';
import { emitter, type EmitterEvents } from './emitter';

export function isInsideInput(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.contentEditable === 'true' || el.isContentEditable === true;
}

type KeyEvent = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey' | 'target'> & { defaultPrevented?: boolean };
type ShortcutEvent = Exclude<keyof EmitterEvents, 'loginSuccess' | 'etlRunFinished'>;

interface Shortcut {
  /** Matches the event; "Ctrl" is the Control key on this platform. */
  test(e: KeyEvent, ctrl: boolean): boolean;
  event: ShortcutEvent;
}

const ctrlKey = (key: string) => (e: KeyEvent, ctrl: boolean) => ctrl && !e.shiftKey && !e.altKey && e.key === key;
const ctrlShiftKey = (...keys: string[]) => (e: KeyEvent, ctrl: boolean) => ctrl && e.shiftKey && !e.altKey && keys.includes(e.key);
const outside = (...keys: string[]) => (e: KeyEvent, ctrl: boolean) =>
  !ctrl && !e.altKey && keys.includes(e.key) && !isInsideInput(e.target);

/** Marks an element (the notebook) inside which the arrow keys, K and J move between blocks. */
const blockNavigationAttribute = 'data-block-navigation';

// Elsewhere those keys keep their own use (scrolling, lists, menus, grid
// cells), and a key a component already handled is not taken again.
function navigable(e: KeyEvent): boolean {
  if (e.defaultPrevented) return false;
  const el = e.target as HTMLElement | null;
  if (!el || el === document.body || el === document.documentElement || typeof el.closest !== 'function') return true;
  return el.tagName !== 'SELECT' && el.closest(`[${blockNavigationAttribute}]`) !== null;
}
const navigation = (...keys: string[]) => (e: KeyEvent, ctrl: boolean) => outside(...keys)(e, ctrl) && navigable(e);

/** The keyboard map in order: the first matching row wins. */
export const shortcuts: Shortcut[] = [
  { test: ctrlKey('s'), event: 'ctrlCmd_s' },
  { test: ctrlKey('w'), event: 'ctrlCmd_w' },
  { test: ctrlKey('t'), event: 'addQueryTab' },
  { test: ctrlKey('n'), event: 'ctrlCmd_n' },
  { test: ctrlKey('r'), event: 'refreshActiveDb' },
  { test: ctrlKey('k'), event: 'ctrlCmd_k' },
  { test: (e, ctrl) => !ctrl && !e.shiftKey && e.key === 'Backspace' && !isInsideInput(e.target), event: 'backspace' },
  // With Shift held, "]" and "[" arrive as "}" and "{" on most layouts.
  { test: ctrlShiftKey(']', '}'), event: 'ctrlCmd_shift_rightBracket' },
  { test: ctrlShiftKey('[', '{'), event: 'ctrlCmd_shift_leftBracket' },
  { test: ctrlShiftKey('Enter'), event: 'ctrlCmd_shift_enter' },
  { test: (e, ctrl) => !ctrl && e.shiftKey && e.key === 'Enter', event: 'shift_enter' },
  { test: ctrlShiftKey('m', 'M'), event: 'ctrlCmd_shift_m' },
  { test: ctrlKey('Enter'), event: 'ctrlCmd_enter' },
  { test: ctrlKey('b'), event: 'ctrlCmd_b' },
  { test: ctrlKey('l'), event: 'ctrlCmd_l' },
  { test: navigation('ArrowUp', 'ArrowLeft', 'k'), event: 'navigatePrevious' },
  { test: navigation('ArrowDown', 'ArrowRight', 'j'), event: 'navigateNext' }
];

/** Keys the web view would act on by itself (close, reload, new window ...): never left to it. */
const webViewKeys = new Set(['w', 'r', 'n', 't', 'l']);

/** The event a key press raises, if any. */
export function shortcutEvent(e: KeyEvent): ShortcutEvent | undefined {
  const ctrl = e.ctrlKey && !e.metaKey;
  return shortcuts.find((s) => s.test(e, ctrl))?.event;
}

export function handleShortcutKey(e: KeyboardEvent, emit: (event: ShortcutEvent) => void = (ev) => emitter.emit(ev as never)) {
  const event = shortcutEvent(e);
  if (e.ctrlKey && webViewKeys.has(e.key.toLowerCase())) e.preventDefault();
  if (!event) return;
  e.preventDefault();
  emit(event);
}

/** The application-wide key handler; attached once to the main screen's root. */
export function keyboardShortcuts(_element: HTMLElement) {
  const handler = (e: KeyboardEvent) => handleShortcutKey(e);
  let installed = false;
  const install = () => {
    if (installed) window.removeEventListener('keydown', handler);
    window.addEventListener('keydown', handler);
    installed = true;
  };
  install();
  return {
    update: install,
    destroy() {
      window.removeEventListener('keydown', handler);
    }
  };
}

type Direction = 'right' | 'left' | 'top' | 'bottom';
export interface DragToResizeSettings {
  direction: Direction;
  disabled?: boolean;
  noUpdate?: boolean;
  forElement?: HTMLElement;
  onDragStart?: () => void;
  onDrag?: (size: { width: number } | { height: number }) => void;
  onDragEnd?: (e: MouseEvent) => void;
  minWidth?: number;
  maxWidthOffset?: number;
  noExceedParent?: boolean;
  minHeight?: number;
  maxHeightOffset?: number;
  canExceedParent?: boolean;
}

/** The new size for a drag, by the rules of each direction. */
export function resizedSize(
  s: DragToResizeSettings,
  start: { width: number; height: number },
  moved: { x: number; y: number },
  parent: { width: number; height: number }
): { width: number } | { height: number } {
  switch (s.direction) {
    case 'right': {
      let width = Math.max(s.minWidth ?? 0, start.width + moved.x);
      if (s.noExceedParent) width = Math.min(width, parent.width - (s.maxWidthOffset ?? 0));
      return { width };
    }
    case 'left':
      return { width: Math.max(s.minWidth ?? 0, start.width - moved.x) };
    case 'bottom': {
      let height = Math.max(s.minHeight ?? 0, start.height + moved.y);
      if (!s.canExceedParent) height = Math.min(height, parent.height - (s.maxHeightOffset ?? 0));
      return { height: Math.max(s.minHeight ?? 0, height) };
    }
    case 'top':
      return { height: Math.max(s.minHeight ?? 0, start.height - moved.y) };
  }
}

const handleStyle: Record<Direction, string> = {
  right: 'top:0;bottom:0;right:-7px;width:8px;cursor:ew-resize',
  left: 'top:0;bottom:0;left:-4px;width:8px;cursor:ew-resize',
  top: 'left:0;right:0;top:-4px;height:8px;cursor:ns-resize',
  bottom: 'left:0;right:0;bottom:-4px;height:8px;cursor:ns-resize'
};

export function dragToResize(element: HTMLElement, initial: DragToResizeSettings) {
  let settings = initial;
  let handle: HTMLElement | undefined;
  let start: { x: number; y: number; width: number; height: number; top: number } | undefined;
  const target = () => settings.forElement ?? element;

  const onMove = (e: MouseEvent) => {
    if (!start) return;
    const el = target();
    const parent = el.parentElement?.getBoundingClientRect() ?? { width: Infinity, height: Infinity };
    const size = resizedSize(settings, start, { x: e.clientX - start.x, y: e.clientY - start.y }, parent);
    if (!settings.noUpdate) {
      if ('width' in size) el.style.width = `${size.width}px`;
      else {
        el.style.height = `${size.height}px`;
        if (settings.direction === 'top') el.style.top = `${start.top - (size.height - start.height)}px`;
      }
    }
    settings.onDrag?.(size);
  };
  const onUp = (e: MouseEvent) => {
    if (!start) return;
    e.preventDefault();
    start = undefined;
    delete target().dataset.dragging;
    handle?.classList.remove('selected');
    settings.onDragEnd?.(e);
  };
  const onDown = (e: MouseEvent) => {
    e.preventDefault();
    settings.onDragStart?.();
    const el = target();
    el.dataset.dragging = 'true';
    const rect = el.getBoundingClientRect();
    const parentTop = el.parentElement?.getBoundingClientRect().top ?? 0;
    start = { x: e.clientX, y: e.clientY, width: rect.width, height: rect.height, top: rect.top - parentTop };
    handle?.classList.add('selected');
  };

  const mount = () => {
    if (settings.disabled || handle) return;
    handle = document.createElement('div');
    handle.className = 'resize-handle';
    handle.setAttribute('style', `position:absolute;z-index:10;${handleStyle[settings.direction]}`);
    handle.addEventListener('mousedown', onDown);
    element.appendChild(handle);
  };
  const unmount = () => {
    handle?.removeEventListener('mousedown', onDown);
    handle?.remove();
    handle = undefined;
  };
  mount();
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
  return {
    update(next: DragToResizeSettings) {
      const rebuild = next.direction !== settings.direction || next.disabled !== settings.disabled;
      settings = next;
      if (rebuild) {
        unmount();
        mount();
      }
    },
    destroy() {
      unmount();
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    }
  };
}

export function clickOutside(element: HTMLElement, initial: { onClickOutside: (pressTarget: EventTarget | undefined, e: Event) => void }) {
  let opts = initial;
  let pressTarget: EventTarget | undefined;
  const inside = (t: EventTarget | null | undefined) => !!t && element.contains(t as Node);
  const down = (e: MouseEvent) => (pressTarget = e.target ?? undefined);
  const up = (e: MouseEvent) => {
    if (e.button === 2) return;
    if (!inside(e.target) && !inside(pressTarget)) opts.onClickOutside(pressTarget, e);
  };
  const menu = (e: MouseEvent) => {
    if (!inside(e.target) && !inside(pressTarget)) opts.onClickOutside(pressTarget, e);
  };
  document.addEventListener('mousedown', down, true);
  document.addEventListener('mouseup', up, true);
  document.addEventListener('contextmenu', menu, true);
  return {
    update(next: typeof initial) {
      opts = next;
    },
    destroy() {
      document.removeEventListener('mousedown', down, true);
      document.removeEventListener('mouseup', up, true);
      document.removeEventListener('contextmenu', menu, true);
    }
  };
}

export function clickEscape(element: HTMLElement, initial: { onClick: (e: KeyboardEvent) => void }) {
  let opts = initial;
  const keydown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') opts.onClick(e);
  };
  element.addEventListener('keydown', keydown);
  return {
    update(next: typeof initial) {
      opts = next;
    },
    destroy() {
      element.removeEventListener('keydown', keydown);
    }
  };
}

export interface ScrollToBottomSettings {
  allowScroll: boolean;
  /** A change of this value (by deep comparison) scrolls again. */
  updateOnChangeOf?: unknown;
  onScroll?: () => void;
}

export function scrollToBottom(element: HTMLElement, initial: ScrollToBottomSettings) {
  let last = initial.updateOnChangeOf;
  const scroll = (s: ScrollToBottomSettings) => {
    if (!s.allowScroll) return;
    element.scrollTo({ top: element.scrollHeight, behavior: 'smooth' });
    s.onScroll?.();
  };
  scroll(initial);
  return {
    update(next: ScrollToBottomSettings) {
      if (deepEqual(next.updateOnChangeOf, last)) return;
      last = next.updateOnChangeOf;
      scroll(next);
    }
  };
}

/** Right padding that stands in for the scroll bar while the content does not overflow. */
export function scrollbarPadding(element: HTMLElement) {
  const original = parseFloat(getComputedStyle(element).paddingRight) || 0;
  const apply = () => {
    const overflows = element.scrollHeight > element.clientHeight;
    element.style.paddingRight = overflows ? `${original}px` : original ? `calc(${original}px + 0.5rem)` : '0.5rem';
  };
  const observer = new ResizeObserver(apply);
  observer.observe(element);
  apply();
  return {
    destroy() {
      observer.disconnect();
    }
  };
}

/** The text area's height follows its text; it never shrinks below its rows. */
export function autosize(initial: HTMLTextAreaElement, _text?: unknown) {
  let area = initial;
  const fit = () => {
    area.style.height = 'auto';
    const border = area.offsetHeight - area.clientHeight;
    area.style.height = `${area.scrollHeight + border}px`;
  };
  const attach = () => {
    area.addEventListener('input', fit);
    fit();
  };
  attach();
  return {
    /** Follows a replaced element; any other argument (the bound text) refits after a change from outside. */
    update(next?: unknown) {
      if (next instanceof HTMLTextAreaElement && next !== area) {
        area.removeEventListener('input', fit);
        area = next;
        attach();
      } else fit();
    },
    destroy() {
      area.removeEventListener('input', fit);
      area.style.height = '';
    }
  };
}

export function blurInputShortcut(e: KeyboardEvent) {
  if (e.key === 'Enter' || e.key === 'Escape') (e.target as HTMLElement | null)?.blur?.();
}

/**
 * A dialog opened when a field loses the focus to a click must not be closed
 * again by that click's release: the next mouse-up (within 500 ms) is dropped.
 */
export function swallowNextMouseUp() {
  const swallow = (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
  };
  window.addEventListener('mouseup', swallow, { capture: true, once: true });
  setTimeout(() => window.removeEventListener('mouseup', swallow, { capture: true }), 500);
}
