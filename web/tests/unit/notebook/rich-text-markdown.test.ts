import { describe, expect, it } from 'vitest';
import { markdownToRichTextBlockContent, tiptapContentToMarkdown } from '$lib/models/documents/rich-text/markdown';

describe('Markdown round trips through a text block', () => {
  it.each([
    ['a paragraph', 'Plain text'],
    ['headings', '# One\n\n## Two\n\n### Three\n\n#### Four\n\n##### Five'],
    ['marks', '**bold** *italic* ~~gone~~ `code`'],
    ['a link', '[docs](https://example.com/a)'],
    ['bullet list', '- one\n- two'],
    ['numbered list', '1. one\n2. two'],
    ['nested list', '- outer\n    - inner'],
    ['task list', '- [ ] open\n- [x] done'],
    ['quote', '> quoted'],
    ['code block with language', '```python\nprint(1)\n```'],
    ['rule', 'above\n\n---\n\nbelow'],
    ['image', '![chart](https://example.com/c.png)']
  ])('%s', (_, markdown) => {
    expect(tiptapContentToMarkdown(markdownToRichTextBlockContent(markdown))).toBe(markdown);
  });
});

describe('Markdown into a tree', () => {
  it('gives the empty text for empty Markdown', () => {
    expect(markdownToRichTextBlockContent('  ')).toEqual({ type: 'doc', content: [{ type: 'paragraph', content: [] }] });
  });

  it('drops script and handlers, and keeps no link that is not a web address', () => {
    const tree = markdownToRichTextBlockContent('<script>alert(1)</script><img src=x onerror=alert(1)>\n\n[x](javascript:alert(1))');
    const text = JSON.stringify(tree);
    expect(text).not.toMatch(/script|onerror|javascript/);
  });

  it('reads task items as checked or not', () => {
    const tree = markdownToRichTextBlockContent('- [x] done');
    expect(tree.content?.[0]).toMatchObject({ type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: true } }] });
  });
});
