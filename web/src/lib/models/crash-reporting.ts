// Crash reporting from the page. Screens report through `crashReporter`;
// reports go to a sink only when one has been configured (the service address
// and key are settings, none is built in), otherwise they are only logged.

export interface CrashReportEvent {
  kind: 'exception' | 'message';
  error?: unknown;
  message?: string;
  contexts: Record<string, unknown>;
  release: string;
  environment: string;
}

export type CrashReportSink = (event: CrashReportEvent) => void;

export interface CrashReportConfig {
  release: string;
  environment?: string;
  sink?: CrashReportSink;
  /** Return false to drop an event before it is sent. */
  beforeSend?: (event: CrashReportEvent) => boolean;
}

export interface CrashScope {
  setContext(name: string, data: unknown): void;
}

let config: CrashReportConfig | undefined;

function send(event: Omit<CrashReportEvent, 'release' | 'environment'>) {
  if (!config?.sink) return;
  const full: CrashReportEvent = { ...event, release: config.release, environment: config.environment ?? 'production' };
  if (config.beforeSend && !config.beforeSend(full)) return;
  try {
    config.sink(full);
  } catch (e) {
    console.error('Crash report could not be sent', e);
  }
}

function makeReporter(contexts: Record<string, unknown>) {
  return {
    captureException(error: unknown) {
      console.error(error);
      send({ kind: 'exception', error, contexts });
    },
    captureMessage(message: string) {
      console.warn(message);
      send({ kind: 'message', message, contexts });
    }
  };
}

export const crashReporter = {
  ...makeReporter({}),
  /** Runs `fn` with a scope whose named contexts go with the reports made inside it. */
  withScope(fn: (scope: CrashScope, reporter: ReturnType<typeof makeReporter>) => void) {
    const contexts: Record<string, unknown> = {};
    fn({ setContext: (name, data) => (contexts[name] = data) }, makeReporter(contexts));
  }
};

export function configureCrashReporting(next: CrashReportConfig | undefined) {
  config = next;
}

/** The code editor's own harmless cancellations are not worth a report. */
export function isEditorCancellation(event: CrashReportEvent): boolean {
  const e = event.error as { name?: string; message?: string; stack?: string } | undefined;
  return !!e && e.name === 'Canceled' && e.message === 'Canceled' && /monaco-editor|vs\/editor/.test(e.stack ?? '');
}
