// The two runtimes of a notebook session. The lite runtime is the shared
// Python worker and needs no start; the Python runtime is a Jupyter kernel of
// the chosen interpreter, started with a heartbeat watch and a bootstrap that
// puts the worker library on its path. Kernel messages reach the runtime
// through the listeners the session routes by parent message id.
import { commands as defaultCommands } from '../platform';
import { pluginInvoke } from '$lib/platform';
import { err, ok, type VeltraneError, type VeltraneResult } from '../result';
import { errorText, uuidv4 } from '../helpers';
import type { DocumentRuntime, RuntimeRunState } from './document-session-types';
import type { CustomInterpreter, DocumentRuntimeType } from './notebook-types';
import type { Commands } from '../commands';

export const KERNEL_START_CONFIRM_MS = 5000;
export const HEARTBEAT_INTERVAL_MS = 5000;
/** How long output of a request may trail its reply. */
export const OUTPUT_AFTER_REPLY_MS = 1000;
export const RESOURCE_PYTHON_PATH = 'resources/veltrane-python-path';
/** The native side's answer to every request of a kernel whose process is gone. */
export const KERNEL_STOPPED_MESSAGE = 'The kernel stopped unexpectedly.';

export interface KernelMessage {
  type: string;
  header?: { msg_id?: string; msg_type?: string; [k: string]: unknown };
  parent_header?: { msg_id?: string; [k: string]: unknown };
  metadata?: unknown;
  content?: Record<string, unknown>;
}

/** A kernel message as the native side sends it; null for kinds it does not decode. */
export type PythonRuntimeMessage = { Shell: KernelMessage } | { IoPub: KernelMessage } | null;

export type MessageListener = (message: PythonRuntimeMessage) => void;

/** The id of the request a message answers: the IoPub parent, else the Shell parent. */
export function parentMessageId(message: PythonRuntimeMessage): string | undefined {
  if (!message) return undefined;
  const m = 'IoPub' in message ? message.IoPub : message.Shell;
  return m.parent_header?.msg_id;
}

/** Python source text of a string: a JSON string literal is a valid Python literal. */
export const pythonStringLiteral = (text: string) => JSON.stringify(text);

/** Puts the worker library's folder first on sys.path (once) and imports it. */
export function bootstrapProgram(resourcePath: string): string {
  const p = pythonStringLiteral(resourcePath);
  return [
    'import sys',
    `if ${p} not in sys.path:`,
    `    sys.path.insert(0, ${p})`,
    'import _veltrane_internal',
    'import _veltrane_internal.veltrane_lib'
  ].join('\n');
}

export type RuntimeCommands = Pick<
  Commands,
  | 'startDocumentRuntime'
  | 'stopDocumentRuntime'
  | 'executeDocumentCode'
  | 'cancelDocumentCodeExecution'
  | 'kernelInfo'
  | 'listenToDocumentHeartbeats'
  | 'clearLiteRuntimeState'
>;

export interface RuntimeDeps {
  commands: RuntimeCommands;
  resolveResource(path: string): Promise<string>;
  /** The interpreter a runtime without a custom one uses. */
  defaultInterpreter(): Promise<string>;
}

export function defaultRuntimeDeps(): RuntimeDeps {
  return {
    commands: defaultCommands,
    resolveResource: (path) => pluginInvoke<string>('path', 'resolve_resource', { path }),
    defaultInterpreter: async () => (await import('./python-interpreters')).defaultInterpreterPath()
  };
}

export class DocumentRuntimeLite implements DocumentRuntime {
  readonly type = 'lite' as const;
  readonly state: RuntimeRunState = 'not_started';
  readonly customInterpreter = null;

  constructor(
    readonly sessionId: string,
    private readonly deps: Pick<RuntimeDeps, 'commands'> = defaultRuntimeDeps()
  ) {}

  async start(): Promise<VeltraneResult<null>> {
    return ok(null);
  }

  async close(opts: { keepState?: boolean } = {}): Promise<VeltraneResult<null>> {
    if (opts.keepState) return ok(null);
    const r = await this.deps.commands.clearLiteRuntimeState({ notebookSessionId: this.sessionId });
    return r.ok ? ok(null) : err({ message: r.error });
  }

  typeJson(): DocumentRuntimeType {
    return { type: 'lite' };
  }
}

export interface PythonRuntimeCallbacks {
  onRuntimeStateChange(): void;
  onStoppedUnexpectedly(): void;
  registerMessageListener(msgId: string, listener: MessageListener): { unlisten(): void };
}

export class DocumentRuntimePython implements DocumentRuntime {
  readonly type = 'python' as const;
  state: RuntimeRunState = 'not_started';
  private lastHeartbeat = 0;
  private heartbeatTimer: ReturnType<typeof setInterval> | undefined;
  private stopHeartbeats: (() => void) | undefined;
  private checking = false;

  constructor(
    readonly sessionId: string,
    readonly customInterpreter: CustomInterpreter | null,
    private readonly callbacks: PythonRuntimeCallbacks,
    private readonly deps: RuntimeDeps = defaultRuntimeDeps()
  ) {}

  /** The custom interpreter's path, else the default one. */
  async interpreterPath(): Promise<string> {
    return this.customInterpreter?.path ?? (await this.deps.defaultInterpreter());
  }

  typeJson(): DocumentRuntimeType {
    return { type: 'python', customInterpreter: this.customInterpreter };
  }

  setState(state: RuntimeRunState) {
    this.state = state;
    this.callbacks.onRuntimeStateChange();
  }

  private async watchHeartbeats() {
    this.lastHeartbeat = Date.now();
    this.heartbeatTimer = setInterval(() => void this.checkHeartbeat(), HEARTBEAT_INTERVAL_MS);
    const { unlisten } = await this.deps.commands.listenToDocumentHeartbeats({
      sessionId: this.sessionId,
      onHeartbeat: () => (this.lastHeartbeat = Date.now())
    });
    // A watch removed while the subscription was made must not keep it.
    if (this.heartbeatTimer === undefined) unlisten();
    else this.stopHeartbeats = unlisten;
  }

  private unwatchHeartbeats() {
    if (this.heartbeatTimer !== undefined) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = undefined;
    this.stopHeartbeats?.();
    this.stopHeartbeats = undefined;
  }

  private async checkHeartbeat() {
    if (this.checking) return;
    this.checking = true;
    try {
      if (Date.now() - this.lastHeartbeat < HEARTBEAT_INTERVAL_MS) return;
      let alive = false;
      try {
        const info = await this.deps.commands.kernelInfo({ sessionId: this.sessionId });
        alive = info.ok && (info.data as { status?: string } | null)?.status === 'ok';
      } catch {
        alive = false;
      }
      if (!alive) this.stoppedUnexpectedly();
    } finally {
      this.checking = false;
    }
  }

  stoppedUnexpectedly(): void {
    if (this.state === 'stopping' || this.state === 'not_started') return;
    this.unwatchHeartbeats();
    this.setState('not_started');
    this.callbacks.onStoppedUnexpectedly();
  }

  /** The kernel has shut down on its own request (a Shutdown reply seen). */
  markShutDown(): void {
    this.unwatchHeartbeats();
    this.setState('not_started');
  }

  async start(): Promise<VeltraneResult<null>> {
    await this.watchHeartbeats();
    this.setState('starting');
    const started = await this.deps.commands.startDocumentRuntime({
      sessionId: this.sessionId,
      customPythonInterpreter: this.customInterpreter ?? undefined,
      pythonInterpreterPath: await this.interpreterPath()
    });
    if (!started.ok) {
      this.failStart();
      return started;
    }
    this.setState('running');
    const booted = await this.bootstrap();
    if (!booted.ok) {
      // The next start begins with a fresh kernel.
      this.failStart();
      return booted;
    }
    return ok(null);
  }

  private failStart() {
    this.unwatchHeartbeats();
    this.setState('not_started');
  }

  private async bootstrap(): Promise<VeltraneResult<null>> {
    let resourcePath: string;
    try {
      resourcePath = await this.deps.resolveResource(RESOURCE_PYTHON_PATH);
    } catch (e) {
      return err({ message: errorText(e) });
    }
    const reply = await this.executeCode({ code: bootstrapProgram(resourcePath), msgId: uuidv4() });
    if (!reply.ok) return reply;
    const content = reply.data.content ?? {};
    if (content.status !== 'ok') return err({ code: 'other', message: typeof content.evalue === 'string' ? content.evalue : '' });
    return ok(null);
  }

  /**
   * Runs code in the kernel. Unless the kernel reports a status for the
   * request within 5000 ms, the request is cancelled and the run fails.
   */
  executeCode(args: { code: string; msgId: string; onMessage?: MessageListener }): Promise<VeltraneResult<KernelMessage>> {
    return new Promise((resolve) => {
      let settled = false;
      const finish = (r: VeltraneResult<KernelMessage>) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        listener.unlisten();
        resolve(r);
      };
      let idle = false;
      let onIdle: (() => void) | undefined;
      const listener = this.callbacks.registerMessageListener(args.msgId, (message) => {
        if (message && 'IoPub' in message && message.IoPub.type === 'Status') {
          clearTimeout(timer);
          if (message.IoPub.content?.execution_state === 'idle') {
            idle = true;
            onIdle?.();
          }
        }
        args.onMessage?.(message);
      });
      // Output travels on another channel than the reply and may come after it:
      // the listener stays until the kernel reports the request idle (briefly).
      const afterOutput = () =>
        idle ? Promise.resolve() : new Promise<void>((done) => {
          onIdle = done;
          setTimeout(done, OUTPUT_AFTER_REPLY_MS);
        });
      const timer = setTimeout(() => {
        void this.deps.commands.cancelDocumentCodeExecution({ sessionId: this.sessionId, msgId: args.msgId });
        finish(err({ code: 'other', message: 'Timeout: Could not start cell execution' }));
      }, KERNEL_START_CONFIRM_MS);
      this.deps.commands
        .executeDocumentCode({ sessionId: this.sessionId, msgId: args.msgId, code: args.code })
        .then(async (reply) => {
          if (settled) return;
          clearTimeout(timer);
          await afterOutput();
          const shell = reply && 'Shell' in reply ? (reply.Shell as KernelMessage) : undefined;
          finish(shell ? ok(shell) : err({ message: 'Execute response is not a valid shell response' }));
        })
        .catch((e) => {
          const message = errorText(e);
          finish(err({ message } as VeltraneError));
          // No need to wait for the heartbeat check to notice.
          if (message === KERNEL_STOPPED_MESSAGE) this.stoppedUnexpectedly();
        });
    });
  }

  /** Interrupts the kernel; the running execution then ends with its reply. */
  async cancelCodeExecution(): Promise<VeltraneResult<unknown>> {
    return this.deps.commands.cancelDocumentCodeExecution({ sessionId: this.sessionId, msgId: uuidv4() });
  }

  async close(): Promise<VeltraneResult<null>> {
    this.setState('stopping');
    this.unwatchHeartbeats();
    const stopped = await this.deps.commands.stopDocumentRuntime({ sessionId: this.sessionId });
    this.setState('not_started');
    return stopped;
  }
}

/** Lists the kernel's pandas and polars data frames as one JSON line, importing neither. */
export const listDataframesProgram = `def _veltrane_get_dataframes():
    import json, re, sys
    found = []
    automatic = re.compile(r"^_\\d+$")
    pd = sys.modules.get("pandas")
    pl = sys.modules.get("polars")
    for name, value in list(globals().items()):
        if automatic.match(name):
            continue
        if pd is not None and isinstance(value, pd.DataFrame):
            found.append({"name": name, "type": "pandas"})
        elif pl is not None and isinstance(value, pl.DataFrame):
            found.append({"name": name, "type": "polars"})
    print(json.dumps(found))
_veltrane_get_dataframes()
del _veltrane_get_dataframes`;

/** The data frame list printed by the listing program, or undefined for anything else. */
export function parseDataframeList(stdout: string | undefined): { name: string; type: 'pandas' | 'polars' }[] | undefined {
  if (stdout === undefined) return undefined;
  try {
    const v: unknown = JSON.parse(stdout);
    const valid =
      Array.isArray(v) &&
      v.every((e) => typeof e === 'object' && e !== null && typeof e.name === 'string' && (e.type === 'pandas' || e.type === 'polars'));
    return valid ? (v as { name: string; type: 'pandas' | 'polars' }[]) : undefined;
  } catch {
    return undefined;
  }
}

/** Runs the listing program; the last stdout text of that execution is the list. */
export async function listKernelDataframes(runtime: DocumentRuntimePython) {
  if (runtime.state !== 'running') return undefined;
  let stdout: string | undefined;
  const r = await runtime.executeCode({
    code: listDataframesProgram,
    msgId: uuidv4(),
    onMessage: (m) => {
      if (m && 'IoPub' in m && m.IoPub.type === 'Stream' && m.IoPub.content?.name === 'stdout') stdout = String(m.IoPub.content.text ?? '');
    }
  });
  return r.ok ? parseDataframeList(stdout) : undefined;
}
