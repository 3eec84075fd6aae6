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

const maxContextDepth = 11;

// Contexts are whatever screens attached: normalised to what JSON carries,
// nested data cut at a fixed depth (which also ends a cycle).
function normalised(value: unknown, depth = 0): unknown {
  if (value === null || typeof value === 'string' || typeof value === 'boolean') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? value : String(value);
  if (typeof value === 'bigint') return value.toString();
  if (value instanceof Error) return describeError(value);
  if (typeof value !== 'object') return undefined;
  if (depth >= maxContextDepth) return Array.isArray(value) ? '[Array]' : '[Object]';
  if (Array.isArray(value)) return value.map((v) => normalised(v, depth + 1) ?? null);
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) {
    const n = normalised(v, depth + 1);
    if (n !== undefined) out[k] = n;
  }
  return out;
}

export function nativeCrashReport(event: CrashReportEvent): NativeCrashReport {
  return {
    level: event.kind === 'exception' ? 'error' : 'warning',
    message: event.kind === 'exception' ? describeError(event.error) : (event.message ?? ''),
    release: event.release,
    environment: event.environment,
    contexts: normalised(event.contexts) as Record<string, unknown>
  };
}

/** A sink that hands each report to the native side through `send`; a failed hand-over is only written to the console. */
export function nativeCrashReportSink(send: (report: NativeCrashReport) => Promise<unknown>): CrashReportSink {
  return (event) => {
    send(nativeCrashReport(event)).catch((e) => console.error('Crash report could not be handed to the app', e));
  };
}
