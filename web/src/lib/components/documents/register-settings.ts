// The notebook feature's dialogs and settings panels: the package installation
// dialog, the interpreter form and the environment variables.
import type { Component } from 'svelte';
import { registerFeatureModal, registerSettingsPanel, type FeatureModalProps } from '../feature-modals';
import { PYTHON_INSTALL_MODAL } from '$lib/models/documents/python-install';
import PythonModuleInstallModal from './PythonModuleInstallModal.svelte';
import PythonInterpreterForm from './PythonInterpreterForm.svelte';
import WorkspaceAndGlobalEnvVars from './WorkspaceAndGlobalEnvVars.svelte';

registerFeatureModal(PYTHON_INSTALL_MODAL, PythonModuleInstallModal as unknown as Component<FeatureModalProps>);
registerSettingsPanel('python', PythonInterpreterForm as unknown as Component<Record<string, never>>);
registerSettingsPanel('env', WorkspaceAndGlobalEnvVars as unknown as Component<Record<string, never>>);
