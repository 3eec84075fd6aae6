import { describe, expect, it } from 'vitest';
import { configureCatalog, initialStreamSelections, streamSyncModes } from '$lib/models/etl/configured-catalog';
import type { EtlStream } from '$lib/models/etl/types';

describe('stream sync modes', () => {
  it.each<[string, Partial<EtlStream>, string[], string]>([
    ['full refresh only', { supported_sync_modes: ['full_refresh'] }, ['full_refresh_overwrite', 'full_refresh_append'], 'full_refresh_overwrite'],
    [
      'incremental with a top-level key',
      { supported_sync_modes: ['FULL_REFRESH', 'INCREMENTAL'], source_defined_primary_key: [['id']] },
      ['incremental_append_dedupe', 'incremental_append', 'full_refresh_overwrite', 'full_refresh_append'],
      'incremental_append_dedupe'
    ],
    [
      'incremental with a composite key path',
      { supported_sync_modes: ['incremental'], source_defined_primary_key: [['a', 'b']] },
      ['incremental_append', 'full_refresh_overwrite', 'full_refresh_append'],
      'full_refresh_overwrite'
    ],
    [
      'incremental with an empty key element',
      { supported_sync_modes: ['incremental'], source_defined_primary_key: [['']] },
      ['incremental_append', 'full_refresh_overwrite', 'full_refresh_append'],
      'full_refresh_overwrite'
    ],
    ['incremental without key', { supported_sync_modes: ['incremental'] }, ['incremental_append', 'full_refresh_overwrite', 'full_refresh_append'], 'full_refresh_overwrite']
  ])('%s', (_name, stream, options, defaultOption) => {
    expect(streamSyncModes({ name: 's', ...stream })).toEqual({ options, defaultOption });
  });

  it('configures only enabled streams in catalog order, leaving absent members out', () => {
    const catalog = {
      streams: [
        { name: 'b', supported_sync_modes: ['incremental'], source_defined_primary_key: [['id']], default_cursor_field: ['updated'] },
        { name: 'a' },
        { name: 'c' }
      ]
    };
    const selections = initialStreamSelections(catalog);
    expect(selections.b).toEqual({ syncMode: 'incremental', destinationSyncMode: 'append_dedup', enabled: false });
    selections.b.enabled = true;
    selections.c.enabled = true;
    expect(JSON.stringify(configureCatalog(catalog, selections))).toBe(
      JSON.stringify({
        streams: [
          { stream: catalog.streams[0], sync_mode: 'incremental', destination_sync_mode: 'append_dedup', cursor_field: ['updated'], primary_key: [['id']] },
          { stream: catalog.streams[2], sync_mode: 'full_refresh', destination_sync_mode: 'overwrite' }
        ]
      })
    );
  });
});
