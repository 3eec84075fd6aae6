// Usage events and feedback, both to the web service. Telemetry never shows
// anything to the user: failures go to crash reporting and are dropped.
import { commands } from '$lib/models/platform';
import type { EventMetadata } from '$lib/models/commands';
import { crashReporter } from '$lib/models/crash-reporting';
import type { VeltraneResult } from '$lib/models/result';
import { backendFetch, backendFetchResult, noServiceError } from './backend-client';
import { serviceConfigured } from './service-config';

export type TelemetryEventName =
  | 'app:beat'
  | 'app:login_start'
  | 'app:login_success'
  | 'app:login_error'
  | 'app:feedback'
  | 'app:new_notebook'
  | 'app:notebook_opened'
  | 'app:etl_new_sync_saved'
  | 'app:etl_run_started'
  | 'app:etl_run_successful'
  | 'app:etl_run_error';

let metadata: EventMetadata | undefined;

/** The request body: name, data when given, then the metadata when readable. */
export async function eventBody(name: TelemetryEventName, data?: Record<string, unknown>) {
  if (!metadata) {
    try {
      metadata = await commands.getEventMetadata();
    } catch (e) {
      crashReporter.captureException(e);
    }
  }
  return { name, ...(data === undefined ? {} : { data }), ...(metadata ?? {}) };
}

export const BEAT_INTERVAL_MS = 60_000;

export const eventClient = {
  /** Sends the beat now and every minute (not in development builds). */
  init(opts: { development?: boolean } = {}) {
    const beat = () => {
      if (!opts.development) eventClient.sendEvent('app:beat');
    };
    beat();
    setInterval(beat, BEAT_INTERVAL_MS);
  },
  sendEvent(name: TelemetryEventName, data?: Record<string, unknown>) {
    if (!serviceConfigured()) return;
    void (async () => {
      const body = await eventBody(name, data);
      await backendFetch('/api/event', { method: 'POST', body });
    })().catch((e) => crashReporter.captureException(e));
  },
  /** Forgets the cached metadata (tests). */
  resetMetadata() {
    metadata = undefined;
  }
};

/** Sends the feedback form; "app:feedback" goes out whatever the outcome. */
export async function submitFeedback(message: string, email: string): Promise<VeltraneResult<void>> {
  if (!serviceConfigured()) return { ok: false, error: noServiceError() };
  const record: { message: string; email?: string } = { message };
  if (email.trim()) record.email = email;
  const r = await backendFetchResult<void>('/api/feedback', { method: 'POST', body: record });
  eventClient.sendEvent('app:feedback', record);
  return r;
}
