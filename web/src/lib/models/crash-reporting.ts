// Crash reporting from the page. Screens report through `crashReporter`;
// reports go to a sink only when one has been configured, otherwise they are
// only written to the console. The app's sink hands them to the native side,
// which logs them and sends them on where its own crash reports go (nowhere
// when no crash-report address is built in).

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

/** The record the native side takes for a page's crash report. */
export interface NativeCrashReport {
  level: 'error' | 'warning';
  message: string;
  release: string;
  environment: string;
  contexts: Record<string, unknown>;
}

function describeError(error: unknown): string {
  if (error instanceof Error) {
    const head = error.message ? `${error.name}: ${error.message}` : error.name;
    return error.stack && !error.stack.startsWith(head) ? `${head}\n${error.stack}` : (error.stack ?? head);
  }
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// Contexts are whatever screens attached: kept only as far as JSON carries them.
function jsonSafe(value: Record<string, unknown>): Record<string, unknown> {
  try {
    return JSON.parse(JSON.stringify(value)) ?? {};
  } catch {
    return { unserializable: true };
  }
}

export function nativeCrashReport(event: CrashReportEvent): NativeCrashReport {
  return {
    level: event.kind === 'exception' ? 'error' : 'warning',
    message: event.kind === 'exception' ? describeError(event.error) : (event.message ?? ''),
    release: event.release,
    environment: event.environment,
    contexts: jsonSafe(event.contexts)
  };
}

/** A sink that hands each report to the native side through `send`; a failed hand-over is only written to the console. */
export function nativeCrashReportSink(send: (report: NativeCrashReport) => Promise<unknown>): CrashReportSink {
  return (event) => {
    send(nativeCrashReport(event)).catch((e) => console.error('Crash report could not be handed to the app', e));
  };
}
