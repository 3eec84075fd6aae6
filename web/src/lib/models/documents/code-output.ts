// What a code block shows from its kernel's messages: printed text (the last
// 5000 lines), the one rich result by MIME priority, the error; and terminal
// colour codes as sanitised spans.
import { AnsiUp } from 'ansi_up';
import { sanitizeHtml } from '$lib/models/sanitize-html';

export const MAX_OUTPUT_LINES = 5000;
export const OUTPUT_TRUNCATED_TEXT = 'Output truncated to last 5000 lines';

import type { CodeResultOutput, CodeStateData } from './notebook-types';

export type CodeOutputState = Pick<CodeStateData, 'streamingOutput' | 'streamingOutputTruncated' | 'resultOutput' | 'error'>;

/** Printed text appended; beyond 5000 lines only the last 5000 stay. */
export function appendStreamingOutput(state: CodeOutputState, text: string): CodeOutputState {
  const all = (state.streamingOutput ?? '') + text;
  const lines = all.split('\n');
  // A trailing line break does not start a line of its own.
  const count = all.endsWith('\n') ? lines.length - 1 : lines.length;
  if (count <= MAX_OUTPUT_LINES) return { ...state, streamingOutput: all };
  const keepFrom = count - MAX_OUTPUT_LINES;
  return { ...state, streamingOutput: lines.slice(keepFrom).join('\n'), streamingOutputTruncated: true };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The rich result a kernel's MIME bundle shows, by priority: Plotly, an image, HTML, plain text. */
export function pickResultOutput(data: Record<string, unknown>): CodeResultOutput | undefined {
  const plotly = data['application/vnd.plotly.v1+json'];
  if (isObj(plotly) && 'data' in plotly) return { type: 'plotly', data: plotly.data, layout: plotly.layout };
  const imageKey = Object.keys(data).find((k) => k.startsWith('image/') && typeof data[k] === 'string');
  if (imageKey) return { type: 'image', format: imageKey.slice('image/'.length), data: (data[imageKey] as string).trim() };
  if (typeof data['text/html'] === 'string') return { type: 'html', data: data['text/html'] };
  if (typeof data['text/plain'] === 'string') return { type: 'text', data: data['text/plain'] };
  return undefined;
}

/** An IoPub message as the kernel events carry it (only the members read here). */
export interface IoPubMessage {
  type: string;
  header?: { msg_type?: string };
  content: Record<string, unknown>;
}

/**
 * The block's output after one IoPub message; `unsupported` names a rich
 * result none of the MIME types of `pickResultOutput` covers.
 */
export function applyIoPubMessage(state: CodeOutputState, msg: IoPubMessage): { state: CodeOutputState; unsupported?: string } {
  const c = msg.content;
  switch (msg.type) {
    case 'Stream':
      return { state: typeof c.text === 'string' ? appendStreamingOutput(state, c.text) : state };
    case 'ExecuteResult':
    case 'DisplayData': {
      if (!isObj(c.data)) return { state };
      const out = pickResultOutput(c.data);
      if (!out) return { state, unsupported: `Unsupported execute result: ${msg.header?.msg_type ?? msg.type}` };
      return { state: { ...state, resultOutput: out } };
    }
    case 'Error':
      return {
        state: {
          ...state,
          error: {
            name: String(c.ename ?? ''),
            value: String(c.evalue ?? ''),
            traceback: Array.isArray(c.traceback) ? c.traceback.map(String) : []
          }
        }
      };
    default:
      return { state };
  }
}

let ansi: AnsiUp | undefined;

/** Terminal text as HTML: erase sequences dropped, colours as styled spans, nothing else. */
export function terminalTextToHtml(text: string): string {
  ansi ??= Object.assign(new AnsiUp(), { use_classes: false, escape_html: true });
  const cleaned = text.replace(/\x1b\[0?K|\x1b\[2J/g, '');
  return sanitizeHtml(ansi.ansi_to_html(cleaned), 'terminalSpans');
}

/** An image result as a data address. */
export const imageDataUrl = (out: { format: string; data: string }) => `data:image/${out.format};base64, ${out.data}`;

const entities: Record<string, string> = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };

/** A traceback as plain text: terminal sequences and tags removed, the common entities decoded, trimmed. */
export function tracebackPlainText(lines: string[]): string {
  return lines
    .join('\n')
    .replace(/\u001b\[[\d;]*[JKmsu]/g, '')
    .replace(/<[^>]*>/g, '')
    .replace(/&(amp|lt|gt|quot|#39);/g, (e) => entities[e])
    .trim();
}
