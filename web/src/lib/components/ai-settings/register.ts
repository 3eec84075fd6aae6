// Registers the assistant's settings tabs with the settings dialog.
import type { Component } from 'svelte';
import { registerSettingsPanel } from '../feature-modals';
import AiApiKeysTab from './AiApiKeysTab.svelte';
import CustomAiInstructionsTab from './CustomAiInstructionsTab.svelte';

registerSettingsPanel('aiApiKeys', AiApiKeysTab as unknown as Component<Record<string, never>>);
registerSettingsPanel('customAiInstructions', CustomAiInstructionsTab as unknown as Component<Record<string, never>>);
