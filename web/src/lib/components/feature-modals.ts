// Dialogs and settings panels that features outside the frame provide
// (connection forms, sign-in, updates, provider keys ...). A feature registers
// its component under the name its opener uses; the host shows it.
import type { Component } from 'svelte';
import type { SettingsTab } from '$lib/models/global-modals';
import type { ScreenLoader } from './LazyScreen.svelte';

export type FeatureModalProps = Record<string, unknown> & { onClose: () => void };

export const featureModalComponents = new Map<string, Component<FeatureModalProps>>();
export const settingsTabPanels = new Map<SettingsTab, Component<Record<string, never>>>();

export function registerFeatureModal(name: string, component: Component<FeatureModalProps>) {
  featureModalComponents.set(name, component);
}

export function registerSettingsPanel(tab: SettingsTab, component: Component<Record<string, never>>) {
  settingsTabPanels.set(tab, component);
}

/** The host of the registered dialogs: loading it registers them (first request, or with the workspace view). */
export const loadFeatureDialogs: ScreenLoader = () => import('./FeatureDialogs.svelte');
