// The document of an assistant message input: paragraphs of plain text and
// mentions. A mention shows as "@" and its label and reads, for the
// assistant, as its description.

export type InputNode = { type: 'text'; text: string } | { type: 'mention'; id: string; label: string; aiText: string };
export type InputDocument = InputNode[][];

export const emptyDocument = (): InputDocument => [[]];

export function documentFromText(text: string): InputDocument {
  return text.split(/\n{2,}/).map((p) => (p === '' ? [] : [{ type: 'text', text: p }]));
}

/** Paragraphs separated by a blank line, each mention replaced by its description. */
export function documentText(doc: InputDocument): string {
  return doc.map((p) => p.map((n) => (n.type === 'text' ? n.text : n.aiText)).join('')).join('\n\n');
}

export function mentionIds(doc: InputDocument): string[] {
  return doc.flatMap((p) => p.flatMap((n) => (n.type === 'mention' ? [n.id] : [])));
}

export function mentionLabel(title: string, metaText?: string): string {
  return metaText ? `${title} [${metaText}]` : title;
}

/** Reads the editable element back into a document: mention spans by their data attributes, the rest as text. */
export function readDocument(root: HTMLElement): InputDocument {
  const paragraphs: InputDocument = [];
  let current: InputNode[] = [];
  const pushText = (t: string) => {
    if (t === '') return;
    const last = current[current.length - 1];
    if (last?.type === 'text') last.text += t;
    else current.push({ type: 'text', text: t });
  };
  const endParagraph = () => {
    paragraphs.push(current);
    current = [];
  };
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      pushText((node.textContent ?? '').replace(/\u00a0/g, ' ').replace(/\u200b/g, ''));
      return;
    }
    if (!(node instanceof HTMLElement)) return;
    if (node.dataset.type === 'mention') {
      current.push({ type: 'mention', id: node.dataset.id ?? '', label: node.dataset.label ?? '', aiText: node.dataset.aiText ?? node.dataset.label ?? '' });
      return;
    }
    if (node.tagName === 'BR') {
      pushText('\n');
      return;
    }
    const block = node.tagName === 'P' || node.tagName === 'DIV';
    if (block && node !== root && current.length > 0) endParagraph();
    for (const child of node.childNodes) walk(child);
    if (block && node !== root) endParagraph();
  };
  walk(root);
  if (current.length > 0 || paragraphs.length === 0) endParagraph();
  // A lone trailing line feed the browser leaves behind is no content.
  return paragraphs
    .map((p) => p.map((n) => (n.type === 'text' ? { ...n, text: n.text.replace(/\n$/, '') } : n)).filter((n) => n.type !== 'text' || n.text !== ''))
    .filter((p, i, all) => p.length > 0 || all.length === 1);
}

/** Builds the element's content from a document; mentions are uneditable spans. */
export function writeDocument(root: HTMLElement, doc: InputDocument) {
  root.replaceChildren();
  for (const p of doc) {
    const el = document.createElement('p');
    for (const n of p) {
      if (n.type === 'text') el.append(document.createTextNode(n.text));
      else el.append(mentionElement(n));
    }
    if (p.length === 0) el.append(document.createElement('br'));
    root.append(el);
  }
}

export function mentionElement(n: { id: string; label: string; aiText: string }): HTMLElement {
  const span = document.createElement('span');
  span.dataset.type = 'mention';
  span.dataset.id = n.id;
  span.dataset.label = n.label;
  span.dataset.aiText = n.aiText;
  span.contentEditable = 'false';
  span.className = 'mention';
  span.textContent = `@${n.label}`;
  return span;
}
