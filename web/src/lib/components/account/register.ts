// Registers the account screens with the settings dialog.
import type { Component } from 'svelte';
import { registerSettingsPanel } from '../feature-modals';
import AccountTab from './AccountTab.svelte';

registerSettingsPanel('account', AccountTab as unknown as Component<Record<string, never>>);
