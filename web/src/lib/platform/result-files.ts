// Where the native side writes a query's result file: "results/<operation id>"
// under the application-cache ("Cache") or application-data ("Persistent")
// directory, both handed over by the shell with the bridge's app facts.
import { getBridge } from './bridge';

export type ResultFileDir = 'Cache' | 'Persistent';

const plainFileId = /^[A-Za-z0-9_-]+$/;

export function resultFilePath(dir: ResultFileDir, operationId: string): string {
  // The id becomes part of a path and of SQL text: a plain file name only.
  if (!plainFileId.test(operationId)) throw new Error(`Invalid result id: ${operationId}`);
  const app = getBridge().app;
  const base = dir === 'Persistent' ? app?.dataDir : app?.cacheDir;
  if (typeof base !== 'string' || base === '') {
    throw new Error(`The application ${dir === 'Persistent' ? 'data' : 'cache'} directory is not known`);
  }
  return `${base.replace(/\/+$/, '')}/results/${operationId}`;
}
