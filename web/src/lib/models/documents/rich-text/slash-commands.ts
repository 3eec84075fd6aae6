// The text editor's slash menu: its entries and how typing filters them.
import type { Editor, Range } from '@tiptap/core';

export interface SlashCommand {
  title: string;
  description: string;
  searchTerms: string[];
  run(editor: Editor, range: Range): void;
}

const chain = (editor: Editor, range: Range) => editor.chain().focus().deleteRange(range);

export const slashCommands: SlashCommand[] = [
  { title: 'Text', description: 'Just start typing with plain text.', searchTerms: ['p', 'paragraph'], run: (e, r) => chain(e, r).setParagraph().run() },
  { title: 'To-do List', description: 'Track tasks with a to-do list.', searchTerms: ['todo', 'task', 'check', 'checkbox'], run: (e, r) => chain(e, r).toggleTaskList().run() },
  { title: 'Heading 1', description: 'Big section heading.', searchTerms: ['title', 'big', 'large', 'h1'], run: (e, r) => chain(e, r).setHeading({ level: 1 }).run() },
  { title: 'Heading 2', description: 'Medium section heading.', searchTerms: ['subtitle', 'medium', 'h2'], run: (e, r) => chain(e, r).setHeading({ level: 2 }).run() },
  { title: 'Heading 3', description: 'Small section heading.', searchTerms: ['subtitle', 'small', 'h3'], run: (e, r) => chain(e, r).setHeading({ level: 3 }).run() },
  { title: 'Bullet List', description: 'Create a simple bullet list.', searchTerms: ['unordered', 'point', 'ul'], run: (e, r) => chain(e, r).toggleBulletList().run() },
  { title: 'Numbered List', description: 'Create a list with numbering.', searchTerms: ['ordered', 'ol'], run: (e, r) => chain(e, r).toggleOrderedList().run() },
  { title: 'Quote', description: 'Capture a quote.', searchTerms: ['blockquote'], run: (e, r) => chain(e, r).setParagraph().toggleBlockquote().run() },
  { title: 'Code', description: 'Capture a code snippet.', searchTerms: ['codeblock', 'pre'], run: (e, r) => chain(e, r).toggleCodeBlock().run() }
];

/** The entries whose title, description or search terms contain the typed text. */
export function filterSlashCommands(query: string): SlashCommand[] {
  const q = query.trim().toLowerCase();
  if (!q) return slashCommands;
  return slashCommands.filter(
    (c) => c.title.toLowerCase().includes(q) || c.description.toLowerCase().includes(q) || c.searchTerms.some((t) => t.includes(q))
  );
}

/** Only image files up to 20 MB are embedded; the message says why another is refused. */
export const MAX_EMBEDDED_IMAGE_BYTES = 20 * 1024 * 1024;
export function embeddedImageRefusal(file: { type: string; size: number }): string | undefined {
  if (!file.type.startsWith('image/')) return 'File type not supported.';
  if (file.size > MAX_EMBEDDED_IMAGE_BYTES) return 'File size too big (max 20MB).';
  return undefined;
}
