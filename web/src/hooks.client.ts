// Page-load set-up: build values are checked (importing env throws on a bad
// one) and crash reporting is configured unless this is a test build.
import type { HandleClientError } from '@sveltejs/kit';
import { publicEnv } from '$lib/env';
import { appConfig } from '$lib/app-config';
import { configureCrashReporting, crashReporter, isEditorCancellation, nativeCrashReportSink } from '$lib/models/crash-reporting';
import { getBridge } from '$lib/platform/bridge';
import { pluginInvoke } from '$lib/platform';

if (!appConfig.isTest) {
  configureCrashReporting({
    // The application's version, which the native side's reports carry too.
    release: `veltrane-app@${getBridge().app.version}_${publicEnv.PUBLIC_ARCHITECTURE}`,
    environment: 'production',
    sink: nativeCrashReportSink((report) => pluginInvoke('log', 'crash_report', { ...report })),
    beforeSend: (event) => !isEditorCancellation(event)
  });
}

export const handleError: HandleClientError = ({ error }) => {
  crashReporter.captureException(error);
};

// Errors no screen caught (a failed start-up step, an event handler's throw) are reported too.
window.addEventListener('error', (e) => crashReporter.captureException(e.error ?? e.message));
window.addEventListener('unhandledrejection', (e) => crashReporter.captureException(e.reason));
