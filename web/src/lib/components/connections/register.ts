// Registers the connection dialogs with the dialog host.
import type { Component } from 'svelte';
import { registerFeatureModal, type FeatureModalProps } from '../feature-modals';
import NewConnectionModal from './NewConnectionModal.svelte';
import EditConnectionModal from './EditConnectionModal.svelte';

registerFeatureModal('connection', NewConnectionModal as unknown as Component<FeatureModalProps>);
registerFeatureModal('editConnection', EditConnectionModal as unknown as Component<FeatureModalProps>);
