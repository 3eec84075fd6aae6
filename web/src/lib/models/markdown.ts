// Markdown from outside (release notes, answers of the web service) as HTML
// that is safe to insert: rendered, then sanitised, so no script, handler,
// frame or form survives and links may only point to the web or to mail.
import DOMPurify from 'dompurify';
import { marked } from 'marked';

const allowedLink = /^(?:https?:|mailto:)/i;

let hooked = false;
function purifier() {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        const href = node.getAttribute('href') ?? '';
        if (!allowedLink.test(href)) node.removeAttribute('href');
        node.removeAttribute('target');
      }
      if (node.tagName === 'IMG') node.remove();
    });
  }
  return DOMPurify;
}

export function markdownToSafeHtml(text: string): string {
  const html = marked.parse(text, { async: false, gfm: true, breaks: false });
  return purifier().sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'iframe', 'object', 'embed', 'svg', 'math'],
    FORBID_ATTR: ['style']
  });
}

/** The address of a clicked link inside rendered Markdown, if it is one to open. */
export function clickedLink(e: MouseEvent): string | undefined {
  const a = (e.target as Element | null)?.closest?.('a[href]');
  const href = a?.getAttribute('href');
  return href && allowedLink.test(href) ? href : undefined;
}
