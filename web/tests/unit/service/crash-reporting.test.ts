import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  configureCrashReporting,
  crashReporter,
  isEditorCancellation,
  nativeCrashReportSink,
  type NativeCrashReport
} from '$lib/models/crash-reporting';

function configured(send: (r: NativeCrashReport) => Promise<unknown>) {
  configureCrashReporting({
    release: 'veltrane-app@2.3.4_linux_x64',
    environment: 'production',
    sink: nativeCrashReportSink(send),
    beforeSend: (e) => !isEditorCancellation(e)
  });
}

describe('page crash reports', () => {
  afterEach(() => configureCrashReporting(undefined));

  it('hands exceptions and messages to the app with the release, their level and the scope contexts', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const sent: NativeCrashReport[] = [];
    configured(async (r) => void sent.push(r));

    const error = new TypeError('x is undefined');
    error.stack = 'TypeError: x is undefined\n    at run (query.ts:3:1)';
    crashReporter.captureException(error);
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('query', { operationId: 'op1', rows: 3 });
      reporter.captureMessage('Export without a row limit');
    });
    crashReporter.captureException('plain text thrown');

    expect(sent).toEqual([
      {
        level: 'error',
        message: 'TypeError: x is undefined\n    at run (query.ts:3:1)',
        release: 'veltrane-app@2.3.4_linux_x64',
        environment: 'production',
        contexts: {}
      },
      {
        level: 'warning',
        message: 'Export without a row limit',
        release: 'veltrane-app@2.3.4_linux_x64',
        environment: 'production',
        contexts: { query: { operationId: 'op1', rows: 3 } }
      },
      expect.objectContaining({ level: 'error', message: 'plain text thrown' })
    ]);
  });

  it("drops the editor's own cancellations, and normalises contexts to what JSON carries, eleven levels deep", () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const sent: NativeCrashReport[] = [];
    configured(async (r) => void sent.push(r));

    const cancelled = Object.assign(new Error('Canceled'), { name: 'Canceled', stack: 'Canceled: Canceled\n at monaco-editor/esm/vs/base/common/async.js' });
    crashReporter.captureException(cancelled);
    expect(sent).toEqual([]);

    const cyclic: Record<string, unknown> = { n: 0 };
    cyclic.self = cyclic;
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('state', { cyclic, big: 12n, run: () => 1, at: NaN, cause: new Error('inner') });
      reporter.captureMessage('odd contexts');
    });
    expect(sent).toHaveLength(1);
    const state = sent[0].contexts.state as Record<string, unknown>;
    expect(state).toMatchObject({ big: '12', at: 'NaN', cause: expect.stringContaining('Error: inner') });
    expect(state).not.toHaveProperty('run');
    // Eleven levels are kept (contexts, state, cyclic and eight of its selves); the next is cut.
    let level: unknown = state.cyclic;
    for (let i = 0; i < 8; i++) level = (level as Record<string, unknown>).self;
    expect(level).toEqual({ n: 0, self: '[Object]' });
    expect(() => JSON.stringify(sent[0])).not.toThrow();
  });

  it('sends nothing without a sink, and a refused hand-over only reaches the console', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const send = vi.fn(async () => {
      throw 'Command plugin:log|crash_report not found';
    });
    configureCrashReporting({ release: 'r' });
    crashReporter.captureException(new Error('unsent'));
    expect(send).not.toHaveBeenCalled();

    configured(send);
    crashReporter.captureException(new Error('refused'));
    await vi.waitFor(() => expect(consoleError).toHaveBeenCalledWith('Crash report could not be handed to the app', 'Command plugin:log|crash_report not found'));
  });
});
