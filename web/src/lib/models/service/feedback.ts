// The feedback form's opener, for the sidebar and the import dialogs.
import { openFeatureModal } from '$lib/models/global-modals';

export const FEEDBACK_MODAL = 'feedback';

export function showFeedbackForm() {
  openFeatureModal(FEEDBACK_MODAL);
}
