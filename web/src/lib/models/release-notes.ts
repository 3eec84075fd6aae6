// Release notes from the update service as HTML that is safe to insert:
// rendered from Markdown, then sanitised (no script, handler, frame, form or
// image survives, and links may only point to the web or to mail).
import { marked } from 'marked';
import { sanitizeHtml } from './sanitize-html';

const allowedLink = /^(?:https?:|mailto:)/i;

export function releaseNotesHtml(text: string): string {
  return sanitizeHtml(marked.parse(text, { async: false, gfm: true }), 'releaseNotes');
}

/** The address of a clicked link inside the rendered notes, if it is one to open. */
export function clickedLink(e: MouseEvent): string | undefined {
  const href = (e.target as Element | null)?.closest?.('a[href]')?.getAttribute('href');
  return href && allowedLink.test(href) ? href : undefined;
}
