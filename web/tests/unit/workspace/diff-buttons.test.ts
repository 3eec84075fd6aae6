import { describe, expect, it } from 'vitest';
import { diffButtons, type ProposalStatus } from '$lib/models/editor/diff-buttons';

describe('the buttons under a proposed edit', () => {
  it.each<[string, ProposalStatus, boolean, ReturnType<typeof diffButtons>]>([
    ['nothing proposed', 'none', false, { shown: false, accept: { label: 'Accept', enabled: false }, reject: { label: 'Cancel', enabled: false } }],
    ['a proposal running, no diff yet', 'running', false, { shown: true, accept: { label: 'Loading...', enabled: false }, reject: { label: 'Cancel', enabled: true } }],
    ['a proposal streaming into a diff', 'running', true, { shown: true, accept: { label: 'Loading...', enabled: true }, reject: { label: 'Cancel', enabled: true } }],
    ['a diff shown, no proposal finished', 'none', true, { shown: true, accept: { label: 'Accept', enabled: true }, reject: { label: 'Cancel', enabled: true } }],
    ['a finished proposal shown as a diff', 'finished', true, { shown: true, accept: { label: 'Accept', enabled: true }, reject: { label: 'Reject', enabled: true } }],
    ['a finished outside proposal, no diff', 'finished', false, { shown: true, accept: { label: 'Accept', enabled: true }, reject: { label: 'Reject', enabled: true } }]
  ])('%s', (_, status, diffShown, expected) => {
    expect(diffButtons(status, diffShown)).toEqual(expected);
  });
});
