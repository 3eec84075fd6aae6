// The runtime objects with fake kernel commands and fake timers: the start
// confirmation, the heartbeat watch, a failed start, and the lite runtime's
// close; also the bootstrap's path as a Python literal, read by a real python3.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { DocumentRuntimeLite, DocumentRuntimePython, KERNEL_STOPPED_MESSAGE, OUTPUT_AFTER_REPLY_MS, bootstrapProgram, type MessageListener, type RuntimeDeps } from '$lib/models/documents/document-runtime';
import { compareVersions, defaultInterpreterPath, isSupportedPythonVersion } from '$lib/models/documents/python-interpreters';

let calls: string[];
let listeners: Map<string, MessageListener>;
let heartbeat: (() => void) | undefined;
let kernelInfoStatus: string | Error;
let startError: string | undefined;
let executeAnswer: { resolve: (v: unknown) => void } | undefined;
let stopped: number;

function deps(): RuntimeDeps {
  return {
    commands: {
      startDocumentRuntime: async (a) => (calls.push(`start ${a.pythonInterpreterPath}`), startError ? { ok: false, error: { message: startError } } : { ok: true, data: null }),
      stopDocumentRuntime: async () => (calls.push('stop'), { ok: true, data: null }),
      executeDocumentCode: (a) => {
        calls.push(`execute ${a.msgId.startsWith('codeBlock') ? a.msgId : 'uuid'}`);
        // The bootstrap answers at once; other code waits for the test.
        if (a.code.includes('_veltrane_internal')) return Promise.resolve({ Shell: { type: 'Execute', content: { status: 'ok' } } });
        return new Promise((resolve) => (executeAnswer = { resolve: resolve as (v: unknown) => void }));
      },
      cancelDocumentCodeExecution: async (a) => (calls.push(`cancel ${a.msgId}`), { ok: true, data: null }),
      kernelInfo: async () => {
        calls.push('kernel info');
        if (kernelInfoStatus instanceof Error) throw kernelInfoStatus;
        return { ok: true, data: { status: kernelInfoStatus } };
      },
      listenToDocumentHeartbeats: async (a) => {
        heartbeat = a.onHeartbeat;
        return { unlisten: () => (calls.push('unlisten heartbeats'), (heartbeat = undefined)) };
      },
      clearLiteRuntimeState: async () => (calls.push('clear lite'), { ok: true, data: null })
    },
    resolveResource: async (p) => `/bundle/${p}`,
    defaultInterpreter: async () => 'python3'
  };
}

function python() {
  return new DocumentRuntimePython('s1', null, {
    onRuntimeStateChange: () => {},
    onStoppedUnexpectedly: () => void stopped++,
    registerMessageListener: (id, l) => {
      listeners.set(id, l);
      return { unlisten: () => listeners.delete(id) };
    }
  }, deps());
}

const status = (msgId: string, state: string) => listeners.get(msgId)?.({ IoPub: { type: 'Status', parent_header: { msg_id: msgId }, content: { execution_state: state } } });

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  listeners = new Map();
  heartbeat = undefined;
  kernelInfoStatus = 'ok';
  startError = undefined;
  executeAnswer = undefined;
  stopped = 0;
});
afterEach(() => vi.useRealTimers());

describe('DocumentRuntimePython', () => {
  it('starts the default interpreter, bootstraps, and closes with its heartbeat watch', async () => {
    const rt = python();
    const started = rt.start();
    await vi.advanceTimersByTimeAsync(OUTPUT_AFTER_REPLY_MS);
    expect(await started).toEqual({ ok: true, data: null });
    expect(rt.state).toBe('running');
    expect(calls).toEqual(['start python3', 'execute uuid']);
    expect(await rt.close()).toEqual({ ok: true, data: null });
    expect(rt.state).toBe('not_started');
    expect(calls.slice(2)).toEqual(['unlisten heartbeats', 'stop']);
  });

  it('is not timed out when the kernel reports busy in time but answers late', async () => {
    const rt = python();
    const run = rt.executeCode({ code: 'sleep', msgId: 'codeBlock:n1:r1' });
    await vi.advanceTimersByTimeAsync(4000);
    status('codeBlock:n1:r1', 'busy');
    await vi.advanceTimersByTimeAsync(10_000);
    executeAnswer!.resolve({ Shell: { type: 'Execute', content: { status: 'ok' } } });
    status('codeBlock:n1:r1', 'idle');
    expect(await run).toEqual({ ok: true, data: { type: 'Execute', content: { status: 'ok' } } });
    expect(calls).not.toContain('cancel codeBlock:n1:r1');
    expect(listeners.size).toBe(0);
  });

  it('times out and cancels a request the kernel never began', async () => {
    const rt = python();
    const run = rt.executeCode({ code: 'x', msgId: 'codeBlock:n1:r2' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(await run).toEqual({ ok: false, error: { code: 'other', message: 'Timeout: Could not start cell execution' } });
    expect(calls).toContain('cancel codeBlock:n1:r2');
    executeAnswer!.resolve({ Shell: { type: 'Execute', content: { status: 'ok' } } });
  });

  it.each([
    ['an "ok" kernel info keeps it running', 'ok', 0],
    ['an "error" status ends it', 'error', 1],
    ['a failing kernel info ends it', new Error('connection lost'), 1]
  ])('heartbeat check without heartbeats: %s', async (_, info: string | Error, ended) => {
    const rt = python();
    const started = rt.start();
    await vi.advanceTimersByTimeAsync(OUTPUT_AFTER_REPLY_MS);
    await started;
    kernelInfoStatus = info;
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toContain('kernel info');
    expect(stopped).toBe(ended);
    expect(rt.state).toBe(ended ? 'not_started' : 'running');
  });

  it('ends at once when a request finds the kernel gone, and starts afresh', async () => {
    const rt = python();
    const started = rt.start();
    await vi.advanceTimersByTimeAsync(OUTPUT_AFTER_REPLY_MS);
    await started;
    const run = rt.executeCode({ code: 'x', msgId: 'codeBlock:n1:r3' });
    executeAnswer!.resolve(Promise.reject(new Error(KERNEL_STOPPED_MESSAGE)));
    expect(await run).toEqual({ ok: false, error: { message: KERNEL_STOPPED_MESSAGE } });
    expect([stopped, rt.state, heartbeat]).toEqual([1, 'not_started', undefined]);
    calls = [];
    const again = rt.start();
    await vi.advanceTimersByTimeAsync(OUTPUT_AFTER_REPLY_MS);
    expect(await again).toEqual({ ok: true, data: null });
    expect(calls).toEqual(['start python3', 'execute uuid']);
  });

  it('asks nothing while heartbeats come', async () => {
    const rt = python();
    const started = rt.start();
    await vi.advanceTimersByTimeAsync(OUTPUT_AFTER_REPLY_MS);
    await started;
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(2500);
      heartbeat?.();
    }
    expect(calls).not.toContain('kernel info');
  });

  it('leaves no heartbeat watch behind after a failed start, and starts again', async () => {
    const rt = python();
    startError = "Could not find executable 'python3'";
    expect(await rt.start()).toEqual({ ok: false, error: { message: "Could not find executable 'python3'" } });
    expect(rt.state).toBe('not_started');
    expect(heartbeat).toBeUndefined();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls).not.toContain('kernel info');
    startError = undefined;
    const again = rt.start();
    await vi.advanceTimersByTimeAsync(OUTPUT_AFTER_REPLY_MS);
    expect(await again).toEqual({ ok: true, data: null });
  });
});


describe('DocumentRuntimeLite', () => {
  it('clears its worker state on close, unless kept', async () => {
    const lite = new DocumentRuntimeLite('s2', deps());
    expect(await lite.start()).toEqual({ ok: true, data: null });
    await lite.close({ keepState: true });
    expect(calls).toEqual([]);
    await lite.close();
    expect(calls).toEqual(['clear lite']);
  });
});

it('hands the resource path to Python as a literal, whatever it holds', () => {
  vi.useRealTimers();
  const path = `/opt/it's "here"\\and\nthere/é`;
  const program = bootstrapProgram(path).split('\n').filter((l) => !l.startsWith('import _veltrane')).join('\n');
  const out = execFileSync('/usr/bin/python3', ['-c', `${program}\nimport json; print(json.dumps(sys.path[0]))`], { encoding: 'utf8' });
  expect(JSON.parse(out)).toBe(path);
});

describe('interpreter versions', () => {
  it.each([
    ['3.9.18', false],
    ['3.10.0', true],
    ['3.10', true],
    ['3.11.2', true],
    ['4.0.0', true],
    ['3.1.99', false]
  ])('%s supported: %s', (v, ok) => expect(isSupportedPythonVersion(v)).toBe(ok));

  it('orders versions numerically', () => expect([compareVersions('3.10.0', '3.9.18'), compareVersions('2.2.2', '2.2.2')]).toEqual([1, 0]));

  it('falls back to python3 when there is no "python", and sees a "python" installed later', async () => {
    vi.useRealTimers();
    const tried: string[] = [];
    let installed = false;
    const commands = {
      runPythonScript: async (a: { interpreterPath: string }) => {
        tried.push(a.interpreterPath);
        if (a.interpreterPath === 'python' && !installed) throw "Could not find executable 'python': cannot find binary path";
        return ['[3, 11, 2]'];
      }
    } as unknown as Parameters<typeof defaultInterpreterPath>[0];
    expect(await defaultInterpreterPath(commands)).toBe('python3');
    installed = true;
    expect(await defaultInterpreterPath(commands)).toBe('python');
    expect(tried).toEqual(['python', 'python3', 'python']);
  });
});
