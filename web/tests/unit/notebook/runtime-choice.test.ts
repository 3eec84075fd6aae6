// The tool bar's runtime choice: which entry stands for a notebook's runtime,
// also when its interpreter has been removed from the registered list.
import { describe, expect, it } from 'vitest';
import { runtimeChoiceLabel, runtimeChoices, runtimeKey } from '$lib/models/documents/notebook-screen';
import type { DocumentRuntimeType } from '$lib/models/documents/notebook-types';

const registered = [{ path: '/opt/py311/bin/python', version: '3.11.9' }];
const custom = (path: string, version: string): DocumentRuntimeType => ({ type: 'python', customInterpreter: { path, version } });

describe('runtime choice', () => {
  it.each([
    ['lite', { type: 'lite' } as DocumentRuntimeType, 'Lite runtime'],
    ['the system default', { type: 'python', customInterpreter: null } as DocumentRuntimeType, 'Python (system default)'],
    ['a registered interpreter', custom('/opt/py311/bin/python', '3.11.9'), 'Python 3.11.9 (/opt/py311/bin/python)'],
    ['an interpreter no longer registered', custom('/home/u/venv/bin/python', '3.12.1'), 'Python 3.12.1 (/home/u/venv/bin/python)']
  ])('shows %s as itself', (_, runtime, shown) => {
    const choices = runtimeChoices(registered, runtime);
    const chosen = choices.find((c) => c.key === runtimeKey(runtime, registered));
    expect(chosen?.runtime).toEqual(runtime);
    const l = runtimeChoiceLabel(chosen!.runtime);
    expect(`${l.title}${l.secondary ? ` (${l.secondary})` : ''}`).toBe(shown);
  });

  it('offers an unregistered interpreter only while the notebook uses it', () => {
    expect(runtimeChoices(registered, { type: 'lite' }).map((c) => c.key)).toEqual(['lite', 'python', 'custom:0:/opt/py311/bin/python']);
  });
});
