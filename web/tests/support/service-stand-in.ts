// A loopback stand-in of the maker's web service for tests: every path the
// front end calls, with canned replies, recorded requests, and switches for
// the failures the client must survive (401 with "UNAUTHORIZED", a 502 HTML
// page). Replies carry permissive CORS headers because the page calls it
// from another origin, as the web view does with the real service.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface RecordedRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  headers: Record<string, string | undefined>;
  body: string;
}

/** 401 with "UNAUTHORIZED" and a message, or ("401 code only") with the code alone; 502 an HTML page. */
export type Failure = 401 | '401 code only' | 502;

export const EMBEDDING_SIZE = 1536;

/** A unit-free, deterministic vector for a text (same text, same numbers). */
export function standInEmbedding(text: string): number[] {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  const out = new Array<number>(EMBEDDING_SIZE);
  for (let i = 0; i < EMBEDDING_SIZE; i++) {
    h = Math.imul(h ^ (h >>> 15), 2246822507) >>> 0;
    h = Math.imul(h ^ (h >>> 13), 3266489909) >>> 0;
    out[i] = ((h >>> 0) / 4294967296) * 2 - 1;
  }
  return out;
}

/** The stream lines of an assistant answer ("code:json" per line). */
export function streamLines(parts: [string, unknown][]): string {
  return parts.map(([code, value]) => `${code}:${JSON.stringify(value)}\n`).join('');
}

/** The stream parts of an answer: its text in pieces of 12 characters, then any further parts, then the end of the step and of the message. */
export function answerParts(text: string, extra: [string, unknown][] = []): [string, unknown][] {
  return [
    ['f', { messageId: 'srv-1' }],
    ...(text ? text.match(/[\s\S]{1,12}/g)!.map((piece): [string, unknown] => ['0', piece]) : []),
    ...extra,
    ['e', { finishReason: 'stop', isContinued: false }],
    ['d', { finishReason: 'stop' }]
  ];
}

export interface ServiceStandIn {
  /** Base address, used both as web base and API base. */
  url: string;
  requests: RecordedRequest[];
  /** Access tokens the service accepts, to the account's e-mail. */
  tokens: Map<string, string>;
  /** Sign-in link tokens the e-mail would carry, to the e-mail. */
  magicLinkTokens: Map<string, string>;
  /** Google authorisation codes that exchange for a token, to the e-mail. */
  googleCodes: Map<string, string>;
  /** The next request to `path` fails this way (once per entry). */
  failNext(path: string, failure: Failure): void;
  /** Reply of "/api/version-update"; null means no update (204). */
  versionUpdate: unknown;
  /** Answer stream of the three streaming assistant paths. */
  answerStream: [string, unknown][];
  /** When set, the answer stream stops after this many parts until `releaseAnswer` is called. */
  answerHoldAfter?: number;
  releaseAnswer(): void;
  /** Reply of "/api/ai/data-table/v1". */
  dataTableReply: unknown;
  /** When set, "/api/ai/data-table/v1" answers only once `releaseAnswer` is called. */
  dataTableHold?: boolean;
  close(): Promise<void>;
}

const json = (res: ServerResponse, status: number, value: unknown) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
};

const unauthorized = (res: ServerResponse) => json(res, 401, { message: 'Unauthorized', code: 'UNAUTHORIZED' });

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseJson(text: string): Record<string, unknown> | undefined {
  try {
    const v = JSON.parse(text);
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

export async function startServiceStandIn(): Promise<ServiceStandIn> {
  const failures = new Map<string, Failure[]>();
  const state = {
    requests: [] as RecordedRequest[],
    tokens: new Map<string, string>(),
    magicLinkTokens: new Map<string, string>(),
    googleCodes: new Map<string, string>(),
    versionUpdate: null as unknown,
    dataTableReply: { visualization: 'table', dimensions: [], metrics: [], filters: [], resourceIdentifier: null } as unknown,
    answerStream: [
      ['f', { messageId: 'msg-1' }],
      ['0', 'Hello from the stand-in.'],
      ['e', { finishReason: 'stop', isContinued: false }],
      ['d', { finishReason: 'stop', usage: { promptTokens: 1, completionTokens: 5 } }]
    ] as [string, unknown][],
    answerHoldAfter: undefined as number | undefined,
    dataTableHold: undefined as boolean | undefined,
    releaseAnswer: () => release()
  };
  let release = () => {};
  let tokenCount = 0;

  const accountOf = (req: IncomingMessage) => {
    const auth = req.headers.authorization;
    return auth?.startsWith('Bearer ') ? state.tokens.get(auth.slice(7)) : undefined;
  };
  const issueToken = (email: string) => {
    const token = `token-${++tokenCount}`;
    state.tokens.set(token, email);
    return token;
  };

  const routes: Record<string, (req: IncomingMessage, res: ServerResponse, q: URLSearchParams, body: string) => void> = {
    'GET /login': (_req, res, q) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<p>Sign-in link sent (redirect ${q.get('redirect') ?? ''}).</p>`);
    },
    'GET /app-login-callback': (_req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<p>Returning to the application.</p>');
    },
    'POST /api/magic-link': (_req, res, _q, body) => {
      const b = parseJson(body);
      const email = typeof b?.token === 'string' ? state.magicLinkTokens.get(b.token) : undefined;
      if (!email || email !== b?.email) {
        json(res, 400, { message: 'This sign-in link is invalid or has expired.', code: 'BAD_REQUEST' });
        return;
      }
      state.magicLinkTokens.delete(b.token as string);
      json(res, 200, { access_token: issueToken(email) });
    },
    'GET /api/oauth/google': (_req, res, q) => {
      const email = state.googleCodes.get(q.get('code') ?? '');
      if (!email || !q.get('redirect_uri')) {
        json(res, 400, { message: 'Google sign-in failed.', code: 'BAD_REQUEST' });
        return;
      }
      state.googleCodes.delete(q.get('code')!);
      json(res, 200, { access_token: issueToken(email) });
    },
    'GET /api/user': (req, res) => {
      const email = accountOf(req);
      if (!email) unauthorized(res);
      else json(res, 200, { email });
    },
    'POST /api/event': (_req, res, _q, body) => {
      const b = parseJson(body);
      if (typeof b?.name !== 'string') json(res, 400, { message: 'An event needs a name.', code: 'BAD_REQUEST' });
      else json(res, 200, {});
    },
    'POST /api/feedback': (_req, res, _q, body) => {
      const b = parseJson(body);
      if (typeof b?.message !== 'string' || !b.message.trim())
        json(res, 400, { message: 'Please enter a message.', code: 'BAD_REQUEST' });
      else json(res, 200, {});
    },
    'GET /api/version-update': (_req, res) => {
      if (state.versionUpdate === null) {
        res.writeHead(204);
        res.end();
      } else json(res, 200, state.versionUpdate);
    },
    'POST /api/ai/data-table/v1': (req, res) => {
      if (!accountOf(req)) return unauthorized(res);
      const reply = state.dataTableReply;
      if (!state.dataTableHold) return json(res, 200, reply);
      void new Promise<void>((resolve) => (release = resolve)).then(() => json(res, 200, reply));
    },
    'POST /api/ai/embed-chat': (req, res, _q, body) => {
      if (!accountOf(req)) return unauthorized(res);
      const messages = parseJson(body)?.messages;
      json(res, 200, { embedding: standInEmbedding(JSON.stringify(messages ?? null)) });
    },
    'POST /api/ai/embed-entities': (req, res, _q, body) => {
      if (!accountOf(req)) return unauthorized(res);
      const infos = parseJson(body)?.tableInfos;
      const list = Array.isArray(infos) ? infos : [];
      json(
        res,
        200,
        list.map((t: { identifier?: unknown; columns?: unknown }) => ({
          identifier: t.identifier,
          embedding: standInEmbedding(JSON.stringify([t.identifier, t.columns ?? null]))
        }))
      );
    }
  };
  for (const path of ['/api/ai/chat/v5', '/api/ai/apply/v1', '/api/ai/generate-code/v1']) {
    routes[`POST ${path}`] = (req, res) => {
      if (!accountOf(req)) return unauthorized(res);
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      const parts = state.answerStream;
      const hold = state.answerHoldAfter;
      if (hold === undefined) return res.end(streamLines(parts));
      res.write(streamLines(parts.slice(0, hold)));
      void new Promise<void>((resolve) => (release = resolve)).then(() => res.end(streamLines(parts.slice(hold))));
    };
  }

  const server: Server = createServer(async (req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, OPTIONS');
    const url = new URL(req.url ?? '/', 'http://stand-in');
    const body = await readBody(req);
    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      res.end();
      return;
    }
    state.requests.push({
      method: req.method ?? 'GET',
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: { authorization: req.headers.authorization, 'content-type': req.headers['content-type'] },
      body
    });
    const failure = failures.get(url.pathname)?.shift();
    if (failure === 401) return unauthorized(res);
    if (failure === '401 code only') return json(res, 401, { code: 'UNAUTHORIZED' });
    if (failure === 502) {
      res.writeHead(502, { 'Content-Type': 'text/html' });
      res.end('<html><body><h1>502 Bad Gateway</h1></body></html>');
      return;
    }
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) return json(res, 404, { message: `No route ${url.pathname}`, code: 'NOT_FOUND' });
    route(req, res, url.searchParams, body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;

  return Object.assign(state, {
    url: `http://127.0.0.1:${port}`,
    failNext(path: string, failure: Failure) {
      const list = failures.get(path) ?? [];
      list.push(failure);
      failures.set(path, list);
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      })
  });
}
