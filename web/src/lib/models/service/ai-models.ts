// The model picker's rules: the initial choice and the thinking flag (the
// selectable models are the configuration's `aiModels`).
import type { AiModelChoice } from '$lib/components/stores';
import { appConfig } from '$lib/app-config';

export const DEFAULT_MODEL: AiModelChoice = { name: 'gpt-5', thinkingEnabled: false };
export const DEFAULT_THINKING_MODEL: AiModelChoice = { name: 'gpt-5', thinkingEnabled: true };
export const DEFAULT_NON_THINKING_MODEL: AiModelChoice = { name: 'gpt-4.1', thinkingEnabled: false };

const support = (name: string) => appConfig.aiModels.find((a) => a.model === name)?.thinkingSupport;

/** The choice a picker starts from, given what was stored for its kind. */
export function initialModelChoice(stored: AiModelChoice | undefined): AiModelChoice {
  const s = stored ? support(stored.name) : undefined;
  if (!stored || !s) return { ...DEFAULT_MODEL };
  return { name: stored.name, thinkingEnabled: s === 'always' || (stored.thinkingEnabled && s !== 'none') };
}

export function chooseModel(current: AiModelChoice, name: string): AiModelChoice {
  const s = support(name);
  let thinkingEnabled = current.thinkingEnabled;
  if (thinkingEnabled && s === 'none') thinkingEnabled = false;
  if (!thinkingEnabled && s === 'always') thinkingEnabled = true;
  return { name, thinkingEnabled };
}

export function switchThinking(current: AiModelChoice, on: boolean): AiModelChoice {
  const s = support(current.name);
  if (!on && s === 'always') return { ...DEFAULT_NON_THINKING_MODEL };
  if (on && s === 'none') return { ...DEFAULT_THINKING_MODEL };
  return { name: current.name, thinkingEnabled: on };
}
