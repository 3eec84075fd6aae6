// The one sanitiser for HTML from outside (kernel output, Markdown from a
// paste or the assistant, terminal colours): what may be shown, per source.
import DOMPurify, { type Config } from 'dompurify';

export type SanitizeProfile = 'kernelOutput' | 'terminalSpans' | 'markdown' | 'releaseNotes' | 'assistantAnswer';

const profiles: Record<SanitizeProfile, Config> = {
  // The sanitiser's defaults plus images, and style, class and border on every tag.
  kernelOutput: { ADD_TAGS: ['img'], ADD_ATTR: ['style', 'class', 'border'] },
  // Coloured terminal text: spans with inline styles, nothing else.
  terminalSpans: { ALLOWED_TAGS: ['span'], ALLOWED_ATTR: ['style'] },
  // The editor's task-list markers survive; everything else as by default.
  markdown: { ADD_ATTR: ['data-type', 'data-checked'] },
  // Text only: no images, forms or inline styles, links to the web or to mail.
  releaseNotes: {
    FORBID_TAGS: ['img', 'style', 'form', 'input', 'button', 'textarea', 'select', 'svg', 'math'],
    FORBID_ATTR: ['style', 'target'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i
  },
  // Model output: text, tables and web links only; nothing that loads, submits, styles or names elements.
  assistantAnswer: {
    FORBID_TAGS: ['img', 'style', 'form', 'input', 'button', 'textarea', 'select', 'svg', 'math', 'iframe', 'object', 'embed', 'video', 'audio', 'picture', 'source', 'link', 'meta', 'base'],
    FORBID_ATTR: ['style', 'target', 'class', 'id', 'srcset'],
    ALLOW_DATA_ATTR: false,
    ALLOWED_URI_REGEXP: /^https?:\/\//i
  }
};

// An instance of its own: hooks others add to the shared instance do not apply here.
let purifier: ReturnType<typeof DOMPurify> | undefined;

export function sanitizeHtml(html: string, profile: SanitizeProfile): string {
  purifier ??= DOMPurify(window);
  // The leading line break keeps the first element: some DOM implementations
  // lose a fragment's first tag when the text starts with it.
  return purifier.sanitize(`\n${html}`, { ...profiles[profile], RETURN_TRUSTED_TYPE: false });
}
