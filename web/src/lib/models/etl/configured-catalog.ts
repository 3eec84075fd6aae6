// Which sync modes a stream offers, and the configured catalog a run hands
// to the connector: the enabled streams with their chosen modes.
import type { DestinationSyncMode, EtlCatalog, EtlConfiguredCatalog, EtlStream, StreamSelections, SyncMode } from './types';
import { crashReporter } from '../crash-reporting';

export const syncModeOptions = {
  incremental_append_dedupe: { label: 'Incremental - Append + Dedupe', syncMode: 'incremental', destinationSyncMode: 'append_dedup' },
  incremental_append: { label: 'Incremental - Append', syncMode: 'incremental', destinationSyncMode: 'append' },
  full_refresh_overwrite: { label: 'Full Refresh - Overwrite', syncMode: 'full_refresh', destinationSyncMode: 'overwrite' },
  full_refresh_append: { label: 'Full Refresh - Append', syncMode: 'full_refresh', destinationSyncMode: 'append' }
} as const satisfies Record<string, { label: string; syncMode: SyncMode; destinationSyncMode: DestinationSyncMode }>;
export type SyncModeOption = keyof typeof syncModeOptions;

function report(message: string, stream: EtlStream) {
  crashReporter.withScope((scope, reporter) => {
    scope.setContext('data', { stream });
    reporter.captureMessage(message);
  });
}

/** The options of one stream in display order, and its default. */
export function streamSyncModes(stream: EtlStream): { options: SyncModeOption[]; defaultOption: SyncModeOption } {
  const options: SyncModeOption[] = [];
  let defaultOption: SyncModeOption = 'full_refresh_overwrite';
  const modes = (stream.supported_sync_modes ?? []).map((m) => String(m).toLowerCase());
  if (modes.includes('incremental')) {
    const key = stream.source_defined_primary_key;
    if (key) {
      if (key.some((path) => !Array.isArray(path) || path.length !== 1)) {
        report('Info: Encountered source primary key path with not exactly one element.', stream);
      } else if (key.some((path) => typeof path[0] !== 'string' || path[0] === '')) {
        report('Info: Encountered source primary key element that is undefined or an empty string.', stream);
      } else {
        options.push('incremental_append_dedupe');
        defaultOption = 'incremental_append_dedupe';
      }
    }
    options.push('incremental_append');
  }
  options.push('full_refresh_overwrite', 'full_refresh_append');
  return { options, defaultOption };
}

export function initialStreamSelections(catalog: EtlCatalog): StreamSelections {
  const out: StreamSelections = {};
  for (const stream of catalog.streams) {
    const o = syncModeOptions[streamSyncModes(stream).defaultOption];
    out[stream.name] = { syncMode: o.syncMode, destinationSyncMode: o.destinationSyncMode, enabled: false };
  }
  return out;
}

export function configureCatalog(catalog: EtlCatalog, selections: StreamSelections): EtlConfiguredCatalog {
  return {
    streams: catalog.streams
      .filter((s) => selections[s.name]?.enabled === true)
      .map((s) => {
        const sel = selections[s.name];
        return {
          stream: s,
          sync_mode: sel.syncMode,
          destination_sync_mode: sel.destinationSyncMode,
          ...(s.default_cursor_field !== undefined ? { cursor_field: s.default_cursor_field } : {}),
          ...(s.source_defined_primary_key !== undefined ? { primary_key: s.source_defined_primary_key } : {})
        };
      })
  };
}
