// Registers the connection dialogs with the dialog host and, unless a richer
// workspace screen is registered, the connections view of the main screen.
import type { Component } from 'svelte';
import { registerFeatureModal, type FeatureModalProps } from '../feature-modals';
import { mainScreenParts } from '../main-screen-parts';
import NewConnectionModal from './NewConnectionModal.svelte';
import EditConnectionModal from './EditConnectionModal.svelte';
import WorkspaceConnections from './WorkspaceConnections.svelte';

registerFeatureModal('connection', NewConnectionModal as unknown as Component<FeatureModalProps>);
registerFeatureModal('editConnection', EditConnectionModal as unknown as Component<FeatureModalProps>);
mainScreenParts.workspaceView ??= WorkspaceConnections as unknown as Component<never>;
