// The dialog that installs the kernel's required packages, as a promise: it
// resolves with "success" once pip has installed them, "aborted" when the
// dialog is closed otherwise.
import { closeFeatureModal, openFeatureModal } from '../global-modals';

export const PYTHON_INSTALL_MODAL = 'pythonModuleInstall';

export type InstallOutcome = 'success' | 'aborted';

export function showPythonModuleInstallModal(args: { title?: string; pythonInterpreterPath: string }): Promise<InstallOutcome> {
  return new Promise((resolve) => {
    let settled = false;
    const done = (outcome: InstallOutcome) => {
      if (settled) return;
      settled = true;
      closeFeatureModal();
      resolve(outcome);
    };
    openFeatureModal(PYTHON_INSTALL_MODAL, {
      title: args.title ?? 'Python module install',
      pythonInterpreterPath: args.pythonInterpreterPath,
      onDone: done
    });
  });
}
