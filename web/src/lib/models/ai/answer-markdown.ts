// Assistant answers as page content. Answers come from a model and may carry
// anything, while the page can reach file and Python commands: every piece
// of HTML made from them is sanitised, links keep only http(s) addresses,
// and code blocks are split off to be shown as escaped, highlighted text.
import { Marked } from 'marked';
import hljs from 'highlight.js/lib/core';
import sql from 'highlight.js/lib/languages/sql';
import python from 'highlight.js/lib/languages/python';
import markdown from 'highlight.js/lib/languages/markdown';
import json from 'highlight.js/lib/languages/json';
import bash from 'highlight.js/lib/languages/bash';
import { sanitizeHtml } from '$lib/models/sanitize-html';
import { splitFenceInfo } from './resource-reference';

for (const [name, lang] of [['sql', sql], ['python', python], ['markdown', markdown], ['json', json], ['bash', bash]] as const) {
  if (!hljs.getLanguage(name)) hljs.registerLanguage(name, lang);
}

export type AnswerSegment =
  | { type: 'markdown'; text: string }
  | { type: 'code'; language: string; reference?: string; code: string; closed: boolean };

/** Splits an answer into Markdown and fenced code blocks; an unfinished block runs to the end. */
export function splitCodeFences(text: string): AnswerSegment[] {
  const out: AnswerSegment[] = [];
  const lines = text.split('\n');
  let prose: string[] = [];
  const flushProse = () => {
    if (prose.length && prose.join('\n').trim() !== '') out.push({ type: 'markdown', text: prose.join('\n') });
    prose = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const open = /^( {0,3})(`{3,})([^`]*)$/.exec(lines[i]);
    if (!open) {
      prose.push(lines[i]);
      continue;
    }
    flushProse();
    const indent = open[1].length;
    const fence = open[2].length;
    const { language, reference } = splitFenceInfo(open[3]);
    const body: string[] = [];
    let closed = false;
    for (i++; i < lines.length; i++) {
      const close = /^ {0,3}(`+)\s*$/.exec(lines[i]);
      if (close && close[1].length >= fence) {
        closed = true;
        break;
      }
      body.push(lines[i].replace(new RegExp(`^ {0,${indent}}`), ''));
    }
    out.push({ type: 'code', language, reference, code: body.join('\n'), closed });
  }
  flushProse();
  return out;
}

const marked = new Marked({ gfm: true, breaks: false, async: false });
// E-mail addresses stay text: no mailto links are made from them.
marked.use({
  tokenizer: {
    url(src: string) {
      const m = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/.exec(src);
      // A text token where a link would be (the tokenizer's type wants a link).
      if (m) return { type: 'text', raw: m[0], text: m[0] } as unknown as false;
      return false;
    }
  }
});

/** Sanitised HTML of a piece of Markdown (no code fences inside: those are split off first). */
export function renderAnswerMarkdown(text: string): string {
  return sanitizeHtml(marked.parse(text) as string, 'assistantAnswer');
}

/** Highlighted code as HTML: the highlighter escapes the text and adds only its own spans. */
export function highlightCode(code: string, language: string): string {
  const lang = language.toLowerCase();
  if (lang && hljs.getLanguage(lang)) return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
  return hljs.highlightAuto(code, ['sql', 'python', 'json', 'bash', 'markdown']).value;
}

/** Only http(s) addresses leave the page, through the shell. */
export function externalLinkTarget(href: string | null | undefined): string | undefined {
  if (!href) return undefined;
  try {
    const u = new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : undefined;
  } catch {
    return undefined;
  }
}
