import { describe, expect, it, vi } from 'vitest';
import { handleShortcutKey, resizedSize, shortcutEvent, clickOutside, clickEscape, dragToResize, scrollToBottom, scrollbarPadding, autosize } from '$lib/models/view-actions';

const key = (k: string, mods: { ctrl?: boolean; shift?: boolean; meta?: boolean } = {}, target: EventTarget | null = document.body) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  shiftKey: !!mods.shift,
  metaKey: !!mods.meta,
  altKey: false,
  target
});

describe('keyboard map', () => {
  const input = document.createElement('input');
  // Block navigation takes the keys on the page itself and inside a notebook only.
  const notebook = document.createElement('div');
  notebook.setAttribute('data-block-navigation', '');
  const blockButton = notebook.appendChild(document.createElement('button'));
  const notebookSelect = notebook.appendChild(document.createElement('select'));
  const sidebarButton = document.createElement('button');
  const handled = { ...key('ArrowDown', {}, blockButton), defaultPrevented: true };
  it.each([
    [key('s', { ctrl: true }), 'ctrlCmd_s'],
    [key('w', { ctrl: true }), 'ctrlCmd_w'],
    [key('t', { ctrl: true }), 'addQueryTab'],
    [key('r', { ctrl: true }), 'refreshActiveDb'],
    [key('Enter', { ctrl: true }), 'ctrlCmd_enter'],
    [key('Enter', { ctrl: true, shift: true }), 'ctrlCmd_shift_enter'],
    [key('Enter', { shift: true }), 'shift_enter'],
    [key('}', { ctrl: true, shift: true }), 'ctrlCmd_shift_rightBracket'],
    [key('{', { ctrl: true, shift: true }), 'ctrlCmd_shift_leftBracket'],
    [key('M', { ctrl: true, shift: true }), 'ctrlCmd_shift_m'],
    [key('Backspace'), 'backspace'],
    [key('Backspace', {}, input), undefined],
    [key('ArrowUp'), 'navigatePrevious'],
    [key('k'), 'navigatePrevious'],
    [key('j'), 'navigateNext'],
    [key('j', {}, input), undefined],
    [key('ArrowLeft', {}, blockButton), 'navigatePrevious'],
    [key('ArrowRight', {}, blockButton), 'navigateNext'],
    [key('ArrowDown', {}, sidebarButton), undefined],
    [key('ArrowDown', {}, notebookSelect), undefined],
    [handled, undefined],
    // The Command key of other systems is not Ctrl here.
    [key('s', { meta: true }), undefined],
    [key('S', { ctrl: true }), undefined]
  ] as const)('%o raises %s', (event, expected) => {
    expect(shortcutEvent(event)).toBe(expected);
  });

  it("keeps the web view's own Ctrl+W/R/N/T/L from acting, even without a handler for them", () => {
    for (const k of ['w', 'r', 'n', 't', 'l', 'W']) {
      const e = new KeyboardEvent('keydown', { key: k, ctrlKey: true, cancelable: true });
      handleShortcutKey(e, () => {});
      expect(e.defaultPrevented, k).toBe(true);
    }
    const plain = new KeyboardEvent('keydown', { key: 'x', cancelable: true });
    handleShortcutKey(plain, () => {});
    expect(plain.defaultPrevented).toBe(false);
  });
});

describe('view actions', () => {
  it('bounds a bottom handle by the parent less the offset and by the minimum', () => {
    const s = { direction: 'bottom' as const, minHeight: 30, maxHeightOffset: 120 };
    const parent = { width: 800, height: 600 };
    expect(resizedSize(s, { width: 0, height: 150 }, { x: 0, y: 1000 }, parent)).toEqual({ height: 480 });
    expect(resizedSize(s, { width: 0, height: 150 }, { x: 0, y: -1000 }, parent)).toEqual({ height: 30 });
    expect(resizedSize({ ...s, canExceedParent: true }, { width: 0, height: 150 }, { x: 0, y: 1000 }, parent)).toEqual({ height: 1150 });
    expect(resizedSize({ direction: 'right', minWidth: 100 }, { width: 208, height: 0 }, { x: -500, y: 0 }, parent)).toEqual({ width: 100 });
  });

  it('calls back once for a right click outside and leaves no listener after destroy', () => {
    const el = document.createElement('div');
    document.body.appendChild(el);
    const cb = vi.fn();
    const action = clickOutside(el, { onClickOutside: cb });
    document.body.dispatchEvent(new MouseEvent('mousedown', { button: 2, bubbles: true }));
    document.body.dispatchEvent(new MouseEvent('mouseup', { button: 2, bubbles: true }));
    document.body.dispatchEvent(new MouseEvent('contextmenu', { button: 2, bubbles: true }));
    expect(cb).toHaveBeenCalledTimes(1);
    el.dispatchEvent(new MouseEvent('mouseup', { button: 0, bubbles: true }));
    expect(cb).toHaveBeenCalledTimes(1);
    action.destroy();
    document.body.dispatchEvent(new MouseEvent('mouseup', { button: 0, bubbles: true }));
    expect(cb).toHaveBeenCalledTimes(1);

    const resize = dragToResize(el, { direction: 'right' });
    expect(el.querySelector('.resize-handle')).not.toBeNull();
    resize.destroy();
    expect(el.querySelector('.resize-handle')).toBeNull();
  });

  it('calls back for Escape inside the element only', () => {
    const el = document.createElement('div');
    const inner = document.createElement('input');
    el.appendChild(inner);
    const onClick = vi.fn();
    const action = clickEscape(el, { onClick });
    inner.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    inner.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(onClick).toHaveBeenCalledTimes(1);
    action.destroy();
    inner.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('scrolls to the end when attached and again only when the watched value changes', () => {
    const el = document.createElement('div');
    const scrollTo = vi.fn();
    el.scrollTo = scrollTo as typeof el.scrollTo;
    const onScroll = vi.fn();
    const action = scrollToBottom(el, { allowScroll: true, updateOnChangeOf: [1], onScroll });
    action.update({ allowScroll: true, updateOnChangeOf: [1], onScroll });
    action.update({ allowScroll: false, updateOnChangeOf: [1, 2], onScroll });
    action.update({ allowScroll: true, updateOnChangeOf: [1, 2, 3], onScroll });
    expect(scrollTo).toHaveBeenCalledTimes(2);
    expect(onScroll).toHaveBeenCalledTimes(2);
    expect(scrollTo.mock.calls[0][0]).toMatchObject({ behavior: 'smooth' });
    const still = scrollToBottom(el, { allowScroll: false });
    still.update({ allowScroll: false });
    expect(scrollTo).toHaveBeenCalledTimes(2);
  });

  it('pads for the missing scroll bar only while the content does not overflow', () => {
    const observers: (() => void)[] = [];
    vi.stubGlobal('ResizeObserver', class { constructor(cb: () => void) { observers.push(cb); } observe() {} disconnect() {} });
    const el = document.createElement('div');
    el.style.paddingRight = '4px';
    document.body.appendChild(el);
    let content = 50;
    Object.defineProperty(el, 'clientHeight', { get: () => 100 });
    Object.defineProperty(el, 'scrollHeight', { get: () => content });
    const action = scrollbarPadding(el);
    expect(el.style.paddingRight).toBe('calc(4px + 0.5rem)');
    content = 300;
    observers[0]();
    expect(el.style.paddingRight).toBe('4px');
    action.destroy();
    el.remove();
    vi.unstubAllGlobals();
  });

  it('grows a text area with its text', () => {
    const area = document.createElement('textarea');
    let content = 40;
    Object.defineProperty(area, 'scrollHeight', { get: () => content });
    const action = autosize(area);
    expect(area.style.height).toBe('40px');
    content = 120;
    area.dispatchEvent(new Event('input'));
    expect(area.style.height).toBe('120px');
    content = 200;
    action.update('text set from outside');
    expect(area.style.height).toBe('200px');
    action.destroy();
    area.dispatchEvent(new Event('input'));
    expect(area.style.height).toBe('');
  });
});
