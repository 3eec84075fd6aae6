// The fake bridge of the tests is held to the contract the native bridge
// follows (src/shell/bridge_contract.json; the native side is checked by the
// shell's unit tests), so no test passes on a fact the app never sends.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createFakeBridge } from '../fake_bridge';
import type { NativeBridge } from '$lib/platform/bridge';

interface Contract {
  members: string[];
  windowLabel: string;
  facts: Record<string, Record<string, string>>;
}
const contract: Contract = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../../src/shell/bridge_contract.json'), 'utf8')
);

const typeOf = (v: unknown) => (v === null ? 'null' : typeof v);

describe('fake bridge', () => {
  it('has the members of the native bridge object', () => {
    const fake: NativeBridge = createFakeBridge();
    for (const name of contract.members) expect(fake, name).toHaveProperty(name);
    expect(fake.windowLabel).toBe(contract.windowLabel);
  });

  it('gives exactly the native facts, with their types', () => {
    const fake = createFakeBridge({ cli: { subcommand: 'run', smokeTest: true } });
    const facts: Record<string, Record<string, unknown>> = { os: { ...fake.os }, cli: { ...fake.cli }, app: { ...fake.app } };
    expect(Object.keys(facts).sort()).toEqual(Object.keys(contract.facts).sort());
    for (const [group, members] of Object.entries(contract.facts)) {
      expect(Object.keys(facts[group]).sort(), group).toEqual(Object.keys(members).sort());
      for (const [key, type] of Object.entries(members))
        expect(type.split('|'), `${group}.${key}`).toContain(typeOf(facts[group][key]));
    }
  });

  it('once delivers one event and then stops listening', async () => {
    const fake = createFakeBridge();
    const seen: unknown[] = [];
    await fake.once('done', (e) => seen.push(e.payload));
    fake.emitNative('done', 1);
    fake.emitNative('done', 2);
    expect(seen).toEqual([1]);
    expect(fake.listenerCount('done')).toBe(0);
  });
});
