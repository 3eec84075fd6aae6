// Imports ("syncs") orchestrated from the page: connector check and discovery,
// saving a sync with its secrets in the keychain, starting a run and
// recording its outcome when the native side reports it.
import { commands as platformCommands } from '../platform';
import type { Commands } from '../commands';
import { once } from '$lib/platform';
import { crashReporter } from '../crash-reporting';
import { emitter } from '../emitter';
import { uuidv4, errorText } from '../helpers';
import { err, ok, type BackendResult, type Result, type VeltraneError, type VeltraneResult } from '../result';
import { showToast } from '../toasts';
import { eventClient, type TelemetryEventName } from '../service/telemetry';
import { workspacesStore } from '../../components/connections/connections-store';
import type { Database, Row, SqlTemplate } from '../db/db';
import { scanCheckOutput, scanDiscoverOutput } from './connector-output';
import { configureCatalog } from './configured-catalog';
import {
  hasSecretMarker,
  pluckSecretsAndRemoveEmptyStringsFromConfig,
  transformConfigForSync,
  transformSafeConfigForSync
} from './source-config';
import type { EtlStore } from '../etl-store';
import { showEtlSyncModal } from './etl-modals';
import { loadTableIdentifier, prepareTables, publishStagingSql } from './target-tables';
import type {
  EtlCatalog,
  EtlConfiguredCatalog,
  EtlSource,
  SafeSourceConfig,
  SourceConfig,
  SourceSecrets,
  SourceSpec,
  StreamSelections,
  SyncSourceConfig
} from './types';

export * from './types';
export { configureCatalog } from './configured-catalog';
export { transformConfigForSync } from './source-config';

export const dockerMissingMessage = 'Please ensure Docker is installed and running on your system.';
export const runStillGoingMessage = 'A run of this sync has not ended yet. Please wait for it to end, or cancel it.';
export const runEndUnrecordedMessage = 'The end of this run was not recorded.';
/** The native side's answer for a run it no longer holds. */
const notRegisteredMessage = 'Already cancelled.';

/** A run this page started whose completion event has not been handled yet. */
export interface RunUnderWay {
  /** Cancelled from here: its completion event is still to come. */
  cancelRequested: boolean;
}
const runsUnderWay = new Map<string, RunUnderWay>();

export interface AppDbHandle {
  selectAsObjects(template: SqlTemplate): Promise<import('../result').DbResult<Row[]>>;
}

export interface EtlDeps {
  commands: Pick<
    Commands,
    'checkDocker' | 'runEtlCheck' | 'runEtlDiscover' | 'runEtl' | 'cancelEtlRun' | 'loadKeyringPassword' | 'setKeyringPassword'
  >;
  appDb: () => AppDbHandle;
  listenOnce: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
  sendEvent: (name: TelemetryEventName, data: Record<string, unknown>) => void;
  now: () => number;
  /** Runs under way by run id: only these may hold a run row without a status. */
  runsUnderWay: Map<string, RunUnderWay>;
}

export const defaultEtlDeps = (): EtlDeps => ({
  commands: platformCommands,
  appDb: () => workspacesStore.getAppDbConnection(),
  listenOnce: (event, handler) => once(event, (e) => handler(e.payload as never)),
  sendEvent: (name, data) => eventClient.sendEvent(name, data),
  now: () => Date.now(),
  runsUnderWay
});

export const secretIdForEtlConnectionId = (etlConnectionId: string) => `etl:${etlConnectionId}`;
const sourceImage = (source: EtlSource) => `${source.dockerRepository}:${source.dockerImageTag}`;
const rejectionText = (e: unknown) => (typeof e === 'string' ? e : 'An error occurred.');

export async function checkDocker(deps: EtlDeps = defaultEtlDeps()): Promise<Result<null>> {
  try {
    await deps.commands.checkDocker();
    return ok(null);
  } catch {
    return err(dockerMissingMessage);
  }
}

type Unexpected = { status: 'unexpected_error'; error: string };

/** Docker's check, then one connector step: its output lines, or the failure as an unexpected error. */
async function connectorStep(
  step: 'runEtlCheck' | 'runEtlDiscover',
  source: EtlSource,
  sourceConfig: SyncSourceConfig,
  runId: string,
  deps: EtlDeps
): Promise<{ lines: string[] } | Unexpected> {
  const docker = await checkDocker(deps);
  if (!docker.ok) return { status: 'unexpected_error', error: docker.error };
  try {
    const etlConfig = { source_image: sourceImage(source), source_config: JSON.stringify(sourceConfig), run_id: runId };
    return { lines: await deps.commands[step]({ etlConfig }) };
  } catch (e) {
    return { status: 'unexpected_error', error: rejectionText(e) };
  }
}

export type EtlCheckResult = { status: 'success' } | { status: 'check_failed'; error?: string; logLines: string[] } | Unexpected;

export async function runEtlCheck(
  args: { source: EtlSource; sourceConfig: SyncSourceConfig; run_id: string },
  deps: EtlDeps = defaultEtlDeps()
): Promise<EtlCheckResult> {
  const r = await connectorStep('runEtlCheck', args.source, args.sourceConfig, args.run_id, deps);
  return 'lines' in r ? scanCheckOutput(r.lines) : r;
}

export type EtlDiscoverResult = { status: 'success'; catalog: EtlCatalog } | { status: 'discover_failed'; logLines: string[] } | Unexpected;

export async function runEtlDiscover(
  args: { source: EtlSource; sourceConfig: SourceConfig; run_id: string },
  deps: EtlDeps = defaultEtlDeps()
): Promise<EtlDiscoverResult> {
  const r = await connectorStep('runEtlDiscover', args.source, transformConfigForSync(args.sourceConfig), args.run_id, deps);
  return 'lines' in r ? scanDiscoverOutput(r.lines) : r;
}

export interface SaveEtlConnectionArgs {
  db: Database;
  source: EtlSource;
  sourceSpec: SourceSpec;
  sourceConfig: SourceConfig;
  catalog: EtlCatalog;
  streamSelections: StreamSelections;
  destinationSchema: string;
  name: string;
}

export async function saveEtlConnection(
  args: SaveEtlConnectionArgs,
  deps: EtlDeps = defaultEtlDeps()
): Promise<VeltraneResult<{ etlConnectionId: string }>> {
  const { safeConfig, secrets } = pluckSecretsAndRemoveEmptyStringsFromConfig(args.sourceConfig);
  const appDb = deps.appDb();
  const inserted = await appDb.selectAsObjects(
    (p) =>
      p.sql`INSERT INTO etl_connections (target_conn_id, source_config, source_catalog, source_spec, source_metadata, stream_selections, destination_schema, name) VALUES (${p.bind(args.db.connId)}, ${p.bind(JSON.stringify(safeConfig))}, ${p.bind(JSON.stringify(args.catalog))}, ${p.bind(JSON.stringify(args.sourceSpec))}, ${p.bind(JSON.stringify(args.source))}, ${p.bind(JSON.stringify(args.streamSelections))}, ${p.bind(args.destinationSchema)}, ${p.bind(args.name)}) RETURNING id;`
  );
  if (!inserted.ok) {
    if (inserted.error.message === 'UNIQUE constraint failed: etl_connections.target_conn_id, etl_connections.name') {
      return err({ message: `A sync with name '${args.name}' already exists. Please choose a different name.` });
    }
    return err({ message: inserted.error.message });
  }
  const etlConnectionId = String(inserted.data[0]?.id);
  if (Object.keys(secrets).length > 0) {
    // A sync whose secrets were not stored could never run: it is taken back.
    const stored = await deps.commands.setKeyringPassword(secretIdForEtlConnectionId(etlConnectionId), JSON.stringify(secrets));
    if (!stored.ok) {
      await appDb.selectAsObjects((p) => p.sql`DELETE FROM etl_connections WHERE id = ${p.bind(etlConnectionId)}`);
      return err({ message: `The sync's secrets could not be saved to the keychain: ${stored.error}` });
    }
  }
  deps.sendEvent('app:etl_new_sync_saved', { etlConnectionId, source: args.source.name });
  return ok({ etlConnectionId });
}

export interface EtlRunFailure {
  message: string;
  logLines?: string[];
}

/** What a run needs of the workspace's store and the target connection. */
export interface RunTargets {
  etlStore: EtlStore;
  db: Database;
}

function captureWith(message: string, data: unknown) {
  crashReporter.withScope((scope, reporter) => {
    scope.setContext('data', { error: data });
    reporter.captureMessage(message);
  });
}

type RunOutcome = BackendResult<{ completion_status: 'success' | 'canceled'; state: string | null }>;

export async function runEtl(
  args: { etlConnectionId: string } & RunTargets,
  deps: EtlDeps = defaultEtlDeps()
): Promise<Result<{ runId: string }, EtlRunFailure>> {
  const { etlConnectionId, db, etlStore } = args;
  const docker = await checkDocker(deps);
  if (!docker.ok) return err({ message: docker.error });
  const appDb = deps.appDb();
  const read = await appDb.selectAsObjects(
    (p) =>
      p.sql`SELECT source_metadata, source_config, destination_schema, stream_selections, source_catalog, state, name FROM etl_connections WHERE id = ${p.bind(etlConnectionId)} LIMIT 1`
  );
  if (!read.ok) {
    captureWith('runEtl could not get etl_connections data from app DB', read.error);
    return err({ message: read.error.message });
  }
  const row = read.data[0];
  if (!row) return err({ message: `The sync ${etlConnectionId} does not exist.` });
  // Two runs of one sync would write into the same tables. A row without a
  // status whose run is not under way lost its end (its event or the update
  // that records it): it is marked failed rather than blocking the sync.
  const running = await appDb.selectAsObjects(
    (p) => p.sql`SELECT id FROM etl_runs WHERE etl_connection_id = ${p.bind(etlConnectionId)} AND completion_status IS NULL`
  );
  if (!running.ok) return err({ message: running.error.message });
  const unended = running.data.map((r) => String(r.id));
  if (unended.some((id) => deps.runsUnderWay.has(id))) return err({ message: runStillGoingMessage });
  for (const id of unended) {
    const mended = await markRunEndUnrecorded(appDb, id);
    if (!mended.ok) return err({ message: mended.error.message });
  }

  const containerId = uuidv4();
  let source: EtlSource;
  let safeConfig: SafeSourceConfig;
  let configured: EtlConfiguredCatalog;
  try {
    source = JSON.parse(row.source_metadata ?? '') as EtlSource;
    safeConfig = JSON.parse(row.source_config ?? '') as SafeSourceConfig;
    configured = configureCatalog(JSON.parse(row.source_catalog ?? '') as EtlCatalog, JSON.parse(row.stream_selections ?? '') as StreamSelections);
  } catch (e) {
    return err({ message: `The stored sync cannot be read: ${errorText(e)}` });
  }
  let secrets: SourceSecrets = {};
  if (hasSecretMarker(safeConfig)) {
    const loaded = await deps.commands.loadKeyringPassword(secretIdForEtlConnectionId(etlConnectionId));
    if (!loaded.ok) return err({ message: loaded.error });
    try {
      secrets = JSON.parse(loaded.data) as SourceSecrets;
    } catch {
      return err({ message: "The sync's secrets in the keychain cannot be read." });
    }
  }
  const merged = transformSafeConfigForSync(safeConfig, secrets);
  const check = await runEtlCheck({ source, sourceConfig: merged, run_id: 'dummy' }, deps);
  if (check.status === 'check_failed') {
    return err({ message: check.error?.trim() ? check.error : 'Configuration check failed', logLines: check.logLines });
  }
  if (check.status === 'unexpected_error') return err({ message: check.error });

  const destinationSchema = row.destination_schema ?? '';
  const prepared = await prepareTables(etlConnectionId, destinationSchema, db, configured);
  if (!prepared.ok) return err({ message: prepared.error });

  const started = await appDb.selectAsObjects(
    (p) =>
      p.sql`INSERT INTO etl_runs (etl_connection_id, container_id, started_at) VALUES (${p.bind(etlConnectionId)}, ${p.bind(containerId)}, ${p.bind(String(deps.now()))}) RETURNING id;`
  );
  if (!started.ok) {
    captureWith('runEtl could not insert into etl_runs', started.error);
    return err({ message: started.error.message });
  }
  const runId = String(started.data[0]?.id);
  const name = row.name ?? '';
  const telemetry = { etlConnectionId, source: source.name };

  const etlConfig = {
    source_image: sourceImage(source),
    source_config: JSON.stringify(merged),
    configured_catalog: JSON.stringify(configured),
    destination_schema: destinationSchema,
    run_id: runId,
    stream_to_raw_table_names: Object.fromEntries(configured.streams.map((s) => [s.stream.name, loadTableIdentifier(destinationSchema, s)])),
    ...(row.state !== null && row.state !== undefined ? { state: row.state } : {}),
    container_id: containerId,
    conn_id: db.connId
  };

  const finish = async (outcome: RunOutcome) => {
    deps.runsUnderWay.delete(runId);
    const failed = 'Err' in outcome;
    let status = failed ? 'failed' : outcome.Ok.completion_status;
    let error: string | null = failed ? outcome.Err : null;
    if (!failed && status === 'success') {
      const publish = publishStagingSql(destinationSchema, configured);
      if (publish) {
        const r = await db.executeBatch(publish);
        if (!r.ok) {
          status = 'failed';
          error = `The imported data could not replace the previous data: ${r.error.message}`;
        }
      }
    }
    const recorded = await appDb.selectAsObjects(
      (p) =>
        p.sql`UPDATE etl_runs SET completed_at = ${p.bind(String(deps.now()))}, completion_status = ${p.bind(status)}, error_message = ${error === null ? p.fragment`NULL` : p.fragment`${p.bind(error)}`} WHERE id = ${p.bind(runId)}`
    );
    if (!recorded.ok) captureWith('ETL run end could not be recorded', recorded.error);
    if (!failed && outcome.Ok.state) {
      const state = outcome.Ok.state;
      const kept = await appDb.selectAsObjects((p) => p.sql`UPDATE etl_connections SET state = ${p.bind(state)} WHERE id = ${p.bind(etlConnectionId)}`);
      if (!kept.ok) captureWith('ETL sync state could not be saved', kept.error);
    }
    db.triggerRefresh();
    emitter.emit('refreshActiveDb');
    await etlStore.refresh();
    emitter.emit('etlRunFinished');
    if (status === 'success') {
      showToast('success', 'Sync succeeded.', { description: `${name} sync succeeded.` });
      deps.sendEvent('app:etl_run_successful', telemetry);
    } else if (status === 'failed') {
      showToast('error', 'Sync failed.', {
        description: `${name} sync failed.`,
        action: { label: 'Details', onClick: () => showEtlSyncModal({ db, etlStore, etlConnectionId }) }
      });
      deps.sendEvent('app:etl_run_error', telemetry);
      captureWith('ETL sync finished with error', error);
    }
  };
  const unlisten = await deps.listenOnce<RunOutcome>(`etl_run:${runId}`, (payload) => {
    void finish(payload).catch((e) => crashReporter.captureException(e));
  });
  deps.runsUnderWay.set(runId, { cancelRequested: false });

  const run = await deps.commands.runEtl({ etlConfig });
  if (!run.ok) {
    // The run never started: no completion event will come for it.
    unlisten();
    deps.runsUnderWay.delete(runId);
    await appDb.selectAsObjects(
      (p) =>
        p.sql`UPDATE etl_runs SET completed_at = ${p.bind(String(deps.now()))}, completion_status = 'failed', error_message = ${p.bind(run.error.message)} WHERE id = ${p.bind(runId)} AND completion_status IS NULL`
    );
    await etlStore.refresh();
    return err({ message: run.error.message });
  }
  deps.sendEvent('app:etl_run_started', telemetry);
  await etlStore.refresh();
  return ok({ runId });
}

/** Marks a run row that never got its end failed; a recorded end is left alone. */
function markRunEndUnrecorded(appDb: AppDbHandle, runId: string) {
  return appDb.selectAsObjects(
    (p) =>
      p.sql`UPDATE etl_runs SET completion_status = 'failed', error_message = ${p.bind(runEndUnrecordedMessage)} WHERE id = ${p.bind(runId)} AND completion_status IS NULL`
  );
}

export async function cancelEtlRun(etlRunId: string, deps: EtlDeps = defaultEtlDeps()): Promise<Result<null, VeltraneError>> {
  const r = await deps.commands.cancelEtlRun({ etlRunId });
  const underWay = deps.runsUnderWay.get(etlRunId);
  if (r.ok) {
    if (underWay) underWay.cancelRequested = true;
    return r;
  }
  // The native side holds no such run, so its task is over; unless a cancel
  // from here has its completion event still on the way, that end was lost.
  if (r.error.message === notRegisteredMessage && !underWay?.cancelRequested) {
    deps.runsUnderWay.delete(etlRunId);
    const mended = await markRunEndUnrecorded(deps.appDb(), etlRunId);
    if (!mended.ok) captureWith('ETL run end could not be recorded', mended.error);
  }
  return r;
}
