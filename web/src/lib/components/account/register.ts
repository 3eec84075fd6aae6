// Registers the account and feedback screens with the dialog host and the
// settings dialog.
import type { Component } from 'svelte';
import { registerFeatureModal, registerSettingsPanel, type FeatureModalProps } from '../feature-modals';
import { FEEDBACK_MODAL } from '$lib/models/service/feedback';
import AccountTab from './AccountTab.svelte';
import FeedbackForm from '../feedback/FeedbackForm.svelte';

registerSettingsPanel('account', AccountTab as unknown as Component<Record<string, never>>);
registerFeatureModal(FEEDBACK_MODAL, FeedbackForm as unknown as Component<FeatureModalProps>);
