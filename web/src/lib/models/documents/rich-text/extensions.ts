// The one configuration of the text block's editor. Stored trees, the editor,
// and the Markdown conversion all go through it, so what one writes the others
// read. Links are only kept for web addresses; images may carry base64 data.
import type { Extensions } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { Color, TextStyle } from '@tiptap/extension-text-style';
import Highlight from '@tiptap/extension-highlight';
import Image from '@tiptap/extension-image';

export const HEADING_LEVELS = [1, 2, 3, 4, 5] as const;

/** Only http(s) addresses become links; anything else stays plain text. */
export const isWebAddress = (url: string) => /^https?:\/\//i.test(url.trim());

export function richTextExtensions(): Extensions {
  return [
    StarterKit.configure({
      heading: { levels: [...HEADING_LEVELS] },
      link: {
        openOnClick: false,
        autolink: true,
        defaultProtocol: 'https',
        isAllowedUri: (url) => isWebAddress(url),
        HTMLAttributes: { rel: 'noopener noreferrer nofollow', target: null }
      }
    }),
    TaskList,
    TaskItem.configure({ nested: true }),
    TextStyle,
    Color,
    Highlight.configure({ multicolor: true }),
    Image.configure({ allowBase64: true, inline: false })
  ];
}

/** A text block's content when it has none. */
export const emptyRichTextContent = () => ({ type: 'doc', content: [{ type: 'paragraph', content: [] }] });
