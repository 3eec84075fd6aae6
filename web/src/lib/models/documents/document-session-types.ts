// The shape of a notebook session as the document model and the block kinds
// see it; the sessions store builds and ends them.
import type { createEmitter } from '../emitter';
import type { Database } from '../db/db';
import type { AllEntitiesStore } from '../../components/connections/entities-store';
import type { VeltraneResult } from '../result';
import type { CustomInterpreter, DocumentRuntimeType } from './notebook-types';

export type RuntimeRunState = 'not_started' | 'starting' | 'running' | 'stopping';

export interface PythonDataframeInfo {
  name: string;
  type: 'pandas' | 'polars';
}

export interface DocumentRuntime {
  readonly type: 'lite' | 'python';
  readonly sessionId: string;
  readonly state: RuntimeRunState;
  /** The custom interpreter of a Python runtime; null for the system default and for lite. */
  readonly customInterpreter: CustomInterpreter | null;
  start(): Promise<VeltraneResult<null>>;
  close(opts?: { keepState?: boolean }): Promise<VeltraneResult<null>>;
  typeJson(): DocumentRuntimeType;
}

export interface SessionEvents {
  enterKey: void;
  dragStart: unknown;
  dragEnd: unknown;
  inputBlocksChanged: void;
  queryResultsChanged: void;
  pythonDataframesChanged: PythonDataframeInfo[];
}

export type SessionEmitter = ReturnType<typeof createEmitter<SessionEvents>>;

export interface SessionConnection {
  db: Database;
  allEntitiesStore: AllEntitiesStore;
  queriesStore: unknown;
}

export interface ExecutionQueueEntry {
  nodeId: string;
  extraData?: Record<string, unknown>;
}

export interface DocumentSession {
  readonly documentId: string;
  readonly sessionId: string;
  /** The workspace the notebook belongs to (its variables apply). */
  readonly workspaceId?: string;
  executionQueue: ExecutionQueueEntry[];
  clients: Set<string>;
  sessionConn: SessionConnection;
  runtime: DocumentRuntime;
  pythonDataframes: PythonDataframeInfo[];
  emitter: SessionEmitter;
}

/**
 * The client id a notebook uses on every workspace connection (the session
 * database it uses with none): its document id, so each notebook has live
 * connections of its own.
 */
export const dbClientIdForDocument = (documentId: string): string => documentId;
