import { describe, expect, it } from 'vitest';
import { scanCheckOutput, scanDiscoverOutput } from '$lib/models/etl/connector-output';

const status = (s: string, message?: string) => JSON.stringify({ type: 'CONNECTION_STATUS', connectionStatus: { status: s, message } });
const log = (message: string) => JSON.stringify({ type: 'LOG', log: { level: 'INFO', message } });

describe('connector output', () => {
  it.each([
    ['a failed status then a succeeded one', [status('FAILED', 'bad'), status('SUCCEEDED')], { status: 'success' }],
    [
      'the last failure message and the logs',
      ['not json', log('one'), log(''), status('FAILED', 'first'), '[1]', status('FAILED', 'second'), log('two')],
      { status: 'check_failed', error: 'second', logLines: ['one', 'two'] }
    ],
    ['no status at all', [log('x'), '{"type":"RECORD"}'], { status: 'check_failed', error: undefined, logLines: ['x'] }]
  ])('check: %s', (_name, lines, expected) => {
    expect(scanCheckOutput(lines)).toEqual(expected);
  });

  it('discovery takes the first catalog and otherwise the logs', () => {
    const catalog = { streams: [{ name: 'users' }] };
    expect(scanDiscoverOutput([log('a'), JSON.stringify({ type: 'CATALOG', catalog }), JSON.stringify({ type: 'CATALOG', catalog: { streams: [] } })])).toEqual({
      status: 'success',
      catalog
    });
    expect(scanDiscoverOutput(['{', log('only logs')])).toEqual({ status: 'discover_failed', logLines: ['only logs'] });
  });
});
