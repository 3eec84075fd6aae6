import { describe, expect, it } from 'vitest';
import {
  appendStreamingOutput,
  applyIoPubMessage,
  pickResultOutput,
  terminalTextToHtml
} from '$lib/models/documents/code-output';

describe('the rich result of a MIME bundle', () => {
  it.each([
    ['HTML over text', { 'text/html': '<b>x</b>', 'text/plain': 'x' }, { type: 'html', data: '<b>x</b>' }],
    ['an image over text', { 'image/png': 'iVBO', 'text/plain': '<Figure>' }, { type: 'image', format: 'png', data: 'iVBO' }],
    ['an image over HTML', { 'text/html': '<i>', 'image/svg+xml': '<svg/>' }, { type: 'image', format: 'svg+xml', data: '<svg/>' }],
    [
      'Plotly over everything',
      { 'application/vnd.plotly.v1+json': { data: [1], layout: { a: 1 } }, 'text/html': '<div>' },
      { type: 'plotly', data: [1], layout: { a: 1 } }
    ],
    ['Plotly without data falls through', { 'application/vnd.plotly.v1+json': { layout: {} }, 'text/plain': 'p' }, { type: 'text', data: 'p' }],
    ['plain text', { 'text/plain': '42' }, { type: 'text', data: '42' }],
    ['nothing known', { 'application/json': { a: 1 } }, undefined]
  ])('%s', (_, data, want) => expect(pickResultOutput(data)).toEqual(want));

  it('names an unsupported result and keeps the previous output', () => {
    const before = { resultOutput: { type: 'text' as const, data: 'old' } };
    const r = applyIoPubMessage(before, { type: 'DisplayData', header: { msg_type: 'display_data' }, content: { data: { 'x/y': 'z' } } });
    expect(r).toEqual({ state: before, unsupported: 'Unsupported execute result: display_data' });
  });
});

describe('printed output', () => {
  it('appends text as it arrives', () => {
    let s = applyIoPubMessage({}, { type: 'Stream', content: { name: 'stdout', text: 'a\n' } }).state;
    s = applyIoPubMessage(s, { type: 'Stream', content: { name: 'stderr', text: 'b\n' } }).state;
    expect(s).toEqual({ streamingOutput: 'a\nb\n' });
  });

  it.each([
    [5000, false],
    [6000, true]
  ])('of %d lines keeps the last 5000 (truncated: %s)', (n, truncated) => {
    const text = Array.from({ length: n }, (_, i) => `line ${i + 1}\n`).join('');
    const s = appendStreamingOutput({}, text);
    const lines = s.streamingOutput!.split('\n').filter(Boolean);
    expect(lines).toHaveLength(5000);
    expect(lines[0]).toBe(`line ${n - 4999}`);
    expect(s.streamingOutputTruncated ?? false).toBe(truncated);
  });

  it('records a Python error with its traceback', () => {
    const s = applyIoPubMessage({}, { type: 'Error', content: { ename: 'ZeroDivisionError', evalue: 'division by zero', traceback: ['t1', 't2'] } }).state;
    expect(s.error).toEqual({ name: 'ZeroDivisionError', value: 'division by zero', traceback: ['t1', 't2'] });
  });
});

describe('terminal colours', () => {
  it('become styled spans, with erase sequences and markup removed', () => {
    const html = terminalTextToHtml('\x1b[2J\x1b[31mred\x1b[0m\x1b[K <script>x</script>');
    const el = document.createElement('div');
    el.innerHTML = html;
    expect(el.querySelector('span')?.getAttribute('style')).toMatch(/color/);
    expect(el.textContent).toBe('red <script>x</script>');
    expect(el.querySelector('script')).toBeNull();
  });
});
