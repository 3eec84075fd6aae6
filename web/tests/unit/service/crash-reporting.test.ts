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

  it("drops the editor's own cancellations and keeps contexts JSON cannot carry from failing the report", () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const sent: NativeCrashReport[] = [];
    configured(async (r) => void sent.push(r));

    const cancelled = Object.assign(new Error('Canceled'), { name: 'Canceled', stack: 'Canceled: Canceled\n at monaco-editor/esm/vs/base/common/async.js' });
    crashReporter.captureException(cancelled);
    expect(sent).toEqual([]);

    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('state', cyclic);
      reporter.captureMessage('cyclic');
    });
    expect(sent).toEqual([expect.objectContaining({ message: 'cyclic', contexts: { unserializable: true } })]);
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
