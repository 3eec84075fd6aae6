// SQL syntax highlighting for read-only views of a query. The highlighter
// escapes the source text itself; its output holds only its own span tags.
import hljs from 'highlight.js/lib/core';
import sql from 'highlight.js/lib/languages/sql';

hljs.registerLanguage('sql', sql);

export function highlightSql(text: string): string {
  return hljs.highlight(text, { language: 'sql', ignoreIllegals: true }).value;
}
