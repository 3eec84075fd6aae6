// Page-load set-up: build values are checked (importing env throws on a bad
// one) and crash reporting is configured unless this is a test build.
import type { HandleClientError } from '@sveltejs/kit';
import { publicEnv } from '$lib/env';
import { configureCrashReporting, crashReporter, isEditorCancellation } from '$lib/models/crash-reporting';

const frontEndVersion = __APP_VERSION__;

if (!publicEnv.PUBLIC_TESTING) {
  configureCrashReporting({
    release: `veltrane-app@${frontEndVersion}_${publicEnv.PUBLIC_ARCHITECTURE}`,
    environment: 'production',
    // No report service is built in; a configured sink is set by the feature that reads its setting.
    beforeSend: (event) => !isEditorCancellation(event)
  });
}

export const handleError: HandleClientError = ({ error }) => {
  crashReporter.captureException(error);
};
