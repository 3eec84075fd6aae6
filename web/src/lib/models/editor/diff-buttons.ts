export type ProposalStatus = 'none' | 'running' | 'finished';

export type DiffButtons = {
  shown: boolean;
  accept: { label: 'Accept' | 'Loading...'; enabled: boolean };
  reject: { label: 'Reject' | 'Cancel'; enabled: boolean };
};

// The buttons floating under an editor while a proposal runs, has finished or
// is shown as a diff. Only a finished proposal can be rejected; until then the
// second button cancels it.
export function diffButtons(status: ProposalStatus, diffShown: boolean): DiffButtons {
  return {
    shown: diffShown || status !== 'none',
    accept: { label: status === 'running' ? 'Loading...' : 'Accept', enabled: diffShown || status === 'finished' },
    reject: { label: status === 'finished' ? 'Reject' : 'Cancel', enabled: diffShown || status !== 'none' }
  };
}
