// Text blocks to and from Markdown, through HTML rendered and parsed with the
// editor's own configuration: a tree becomes HTML and then Markdown; Markdown
// becomes HTML (sanitised: it may come from the assistant or a paste) and then
// a tree. Task lists, strike-through and tables use the GitHub flavour.
import { generateHTML, generateJSON, type JSONContent } from '@tiptap/core';
import { Marked, type Tokens } from 'marked';
import TurndownService from 'turndown';
import { strikethrough, tables } from '@joplin/turndown-plugin-gfm';
import { sanitizeHtml } from '$lib/models/sanitize-html';
import { emptyRichTextContent, richTextExtensions } from './extensions';

let turndown: TurndownService | undefined;

/** A list item's converted content, without blank lines, continued lines indented under the marker. */
const itemBody = (content: string) =>
  content.replace(/^\n+/, '').replace(/\n+$/, '').replace(/\n{2,}/g, '\n').replace(/\n/g, '\n    ');

/** HTML of the editor's configuration as Markdown. */
export function htmlToMarkdown(html: string): string {
  if (!turndown) {
    turndown = new TurndownService({
      headingStyle: 'atx',
      codeBlockStyle: 'fenced',
      bulletListMarker: '-',
      emDelimiter: '*',
      hr: '---'
    });
    turndown.use([strikethrough, tables]);
    // Tight items with "- " or "N. " and nested lists indented by four spaces.
    turndown.addRule('listItem', {
      filter: (node) => node.nodeName === 'LI' && node.getAttribute('data-type') !== 'taskItem',
      replacement: (content, node) => {
        const parent = node.parentNode as HTMLElement | null;
        let prefix = '- ';
        if (parent?.nodeName === 'OL') {
          const start = Number(parent.getAttribute('start') ?? '1');
          prefix = `${start + Array.prototype.indexOf.call(parent.children, node)}. `;
        }
        return prefix + itemBody(content) + (node.nextSibling ? '\n' : '');
      }
    });
    // The editor's task items: <li data-type="taskItem" data-checked><label><input></label><div>…</div></li>.
    turndown.addRule('taskItem', {
      filter: (node) => node.nodeName === 'LI' && node.getAttribute('data-type') === 'taskItem',
      replacement: (content, node) => {
        const checked = (node as HTMLElement).getAttribute('data-checked') === 'true';
        return `- [${checked ? 'x' : ' '}] ${itemBody(content)}` + (node.nextSibling ? '\n' : '');
      }
    });
    turndown.addRule('taskCheckbox', { filter: (node) => node.nodeName === 'LABEL', replacement: () => '' });
    // Code blocks keep their language as the fence's info string.
    turndown.addRule('fencedCode', {
      filter: (node) => node.nodeName === 'PRE' && node.firstChild?.nodeName === 'CODE',
      replacement: (_content, node) => {
        const code = node.firstChild as HTMLElement;
        const language = /language-(\S+)/.exec(code.getAttribute('class') ?? '')?.[1] ?? '';
        const text = code.textContent ?? '';
        const fence = text.includes('```') ? '~~~~' : '```';
        return `\n\n${fence}${language}\n${text.replace(/\n$/, '')}\n${fence}\n\n`;
      }
    });
  }
  return turndown.turndown(html);
}

let marked: Marked | undefined;

function markdownToHtml(markdown: string): string {
  if (!marked) {
    marked = new Marked({ gfm: true, breaks: false });
    marked.use({
      renderer: {
        // GitHub task lists in the editor's task-list markup, so that they parse as task items.
        list(this: { parser: { parse(t: Tokens.Generic[]): string } }, token: Tokens.List) {
          if (!token.items.some((i) => i.task)) return false;
          const items = token.items
            .map((item) => {
              const tokens = item.tokens.filter((t) => t.type !== 'checkbox');
              const body = this.parser.parse(tokens.map((t) => (t.type === 'text' ? { ...t, type: 'paragraph' } : t)) as Tokens.Generic[]);
              return `<li data-type="taskItem" data-checked="${item.checked ? 'true' : 'false'}">${body}</li>`;
            })
            .join('');
          return `<ul data-type="taskList">${items}</ul>`;
        }
      }
    });
  }
  return marked.parse(markdown, { async: false }) as string;
}

/** A tree of the text editor as Markdown. */
export function tiptapContentToMarkdown(content: JSONContent | undefined): string {
  if (!content) return '';
  return htmlToMarkdown(generateHTML(content, richTextExtensions())).trim();
}

/** A text block's content as Markdown. */
export function richtTextBlockContentToMarkdown(block: { data: { content?: unknown } }): string {
  return tiptapContentToMarkdown(block.data.content as JSONContent | undefined);
}

/** Markdown as a tree of the text editor; empty text gives the empty document. */
export function markdownToRichTextBlockContent(markdown: string): JSONContent {
  if (!markdown.trim()) return emptyRichTextContent();
  const html = sanitizeHtml(markdownToHtml(markdown), 'markdown');
  return generateJSON(html, richTextExtensions()) as JSONContent;
}
