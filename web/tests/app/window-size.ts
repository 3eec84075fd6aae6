// The app's window at the sizes users' screens give it, and what the page
// draws there that a user cannot read or reach: text cut without its whole
// text in a tooltip, boxes wider than their frame.
import type { AppSession } from './app-session';

/** The window sizes every screen is looked at: a large, a laptop's and a small screen's. */
export const windowSizes = [
  [1600, 1000],
  [1024, 768],
  [800, 600]
] as const;

/** Resizes the app's window and waits until the page has taken the new size. */
export async function resizeWindow(app: AppSession, width: number, height: number) {
  await app.call('POST', '/window/rect', { width, height });
  await app.waitFor(`the window at ${width} x ${height}`, async () => {
    const rect = (await app.call('GET', '/window/rect')) as { width: number; height: number };
    if (rect.width !== width || rect.height !== height) return false;
    // Two frames: the page has laid itself out at the new size.
    return app.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
  }, 20_000);
}

/**
 * The texts within `root` (an element's selector, the page by default) cut
 * by their box with no tooltip that shows them whole: an element whose
 * content is wider than its box, and neither it nor an element around it
 * has a title holding its text.
 */
export function cutTextsWithoutTooltip(app: AppSession, root = 'body'): Promise<string[]> {
  return app.run(`const root = document.querySelector(${JSON.stringify(root)});
    if (!root) return [];
    const cut = [];
    for (const el of root.querySelectorAll('*')) {
      if (el.children.length > 0 && el.tagName !== 'SELECT') continue;
      const style = getComputedStyle(el);
      if (style.overflow === 'visible' && style.textOverflow !== 'ellipsis' && el.tagName !== 'SELECT') continue;
      // Not drawn, or only for screen readers (a one-pixel box).
      if (el.getClientRects().length === 0 || el.getBoundingClientRect().width <= 1) continue;
      const text = (el.tagName === 'SELECT' ? el.selectedOptions[0]?.textContent : el.textContent)?.trim() ?? '';
      if (!text) continue;
      if (el.tagName === 'SELECT') {
        // A select draws its choice itself: its text against the room left of its arrow.
        const probe = document.createElement('span');
        probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;font:' + style.font;
        probe.textContent = text;
        document.body.append(probe);
        const width = probe.getBoundingClientRect().width;
        probe.remove();
        if (width <= el.clientWidth - parseFloat(style.paddingLeft) - 20) continue;
      } else if (el.scrollWidth <= el.clientWidth + 1) continue;
      let shown = false;
      for (let at = el; at && !shown; at = at.parentElement) shown = (at.getAttribute('title') ?? '').includes(text);
      if (!shown) cut.push(text);
    }
    return cut;`) as Promise<string[]>;
}

/** How far the box of `selector` is wider than its frame (its scroll width over its client width), in pixels. */
export function overflowOf(app: AppSession, selector: string): Promise<number> {
  return app.run(`const el = document.querySelector(${JSON.stringify(selector)});
    return el ? el.scrollWidth - el.clientWidth : -1;`) as Promise<number>;
}
