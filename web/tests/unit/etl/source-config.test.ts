import { describe, expect, it } from 'vitest';
import {
  hasSecretMarker,
  pluckSecretsAndRemoveEmptyStringsFromConfig,
  transformConfigForSync,
  transformSafeConfigForSync
} from '$lib/models/etl/source-config';
import type { ConfigEntry, SourceConfig } from '$lib/models/etl/types';

const v = (value: string | number | boolean, isPassword = false): ConfigEntry => ({ type: 'value', value, isPassword });
const obj = (properties: Record<string, ConfigEntry>): SourceConfig => ({ type: 'object', properties });

// A list of applications each with a key, a nested group with a secret, a
// blank text, an emptied secret and a number that did not parse.
const config = obj({
  host: v('db.example'),
  note: v('   '),
  port: v(Number.NaN),
  apps: {
    type: 'array',
    items: [obj({ name: v('a') }), obj({ name: v('b'), key: v('k-b', true) }), undefined]
  },
  tags: { type: 'array', items: [v('x'), v('')] },
  auth: obj({ method: v('password'), password: v('p&"w', true), token: v('', true) })
});

describe('source configuration forms', () => {
  it('splits the secrets out by key and by array index, and merges them back', () => {
    const { safeConfig, secrets } = pluckSecretsAndRemoveEmptyStringsFromConfig(config);
    expect(secrets).toEqual({ apps: [null, { key: 'k-b' }, null], auth: { password: 'p&"w', token: '' } });
    expect(JSON.stringify(safeConfig)).not.toContain('k-b');
    expect(safeConfig.properties.note).toEqual({ type: 'value' });
    expect(safeConfig.properties.auth).toEqual({
      type: 'object',
      properties: { method: { type: 'value', value: 'password' }, password: { type: 'value', password: true }, token: { type: 'value', password: true } }
    });
    expect(hasSecretMarker(safeConfig)).toBe(true);
    const merged = transformSafeConfigForSync(JSON.parse(JSON.stringify(safeConfig)), JSON.parse(JSON.stringify(secrets)));
    // The emptied secret is sent as an empty text at run time.
    expect(JSON.stringify(merged)).toBe(
      '{"host":"db.example","port":null,"apps":[{"name":"a"},{"name":"b","key":"k-b"},null],"tags":["x",null],"auth":{"method":"password","password":"p&\\"w","token":""}}'
    );
  });

  it('leaves blank texts and empty secrets out of what check and discovery send', () => {
    expect(JSON.stringify(transformConfigForSync(config))).toBe(
      '{"host":"db.example","port":null,"apps":[{"name":"a"},{"name":"b","key":"k-b"},null],"tags":["x",null],"auth":{"method":"password","password":"p&\\"w"}}'
    );
  });

  it('keeps no secrets tree for a configuration without secrets, even inside arrays', () => {
    const plain = obj({ a: v('1'), list: { type: 'array', items: [obj({ b: v(2) })] } });
    const { safeConfig, secrets } = pluckSecretsAndRemoveEmptyStringsFromConfig(plain);
    expect(secrets).toEqual({});
    expect(hasSecretMarker(safeConfig)).toBe(false);
    expect(hasSecretMarker({ type: 'object', properties: { l: { type: 'array', items: [{ type: 'value', password: true }] } } })).toBe(true);
  });

  it('leaves a secret out when the keychain entry lacks it', () => {
    const { safeConfig } = pluckSecretsAndRemoveEmptyStringsFromConfig(config);
    expect(transformSafeConfigForSync(safeConfig, {})).toEqual({
      host: 'db.example',
      port: Number.NaN,
      apps: [{ name: 'a' }, { name: 'b' }, null],
      tags: ['x', null],
      auth: { method: 'password' }
    });
  });
});
