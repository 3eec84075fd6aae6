// The selectable assistant models and the picker's rules for the thinking flag.
import type { AiModelChoice } from '$lib/components/stores';

export type ThinkingSupport = 'none' | 'optional' | 'always';
export interface AiModel {
  model: string;
  label: string;
  provider: 'openai' | 'google' | 'anthropic' | 'xai';
  thinkingSupport: ThinkingSupport;
  recommended: boolean;
}

const m = (model: string, label: string, provider: AiModel['provider'], thinkingSupport: ThinkingSupport, recommended = false): AiModel => ({
  model,
  label,
  provider,
  thinkingSupport,
  recommended
});

export const aiModels: readonly AiModel[] = [
  m('gpt-5', 'GPT-5', 'openai', 'always', true),
  m('gemini-2.5-pro', 'Gemini 2.5 Pro', 'google', 'always', true),
  m('claude-4.5-sonnet', 'Claude 4.5 Sonnet', 'anthropic', 'optional', true),
  m('gpt-5-mini', 'GPT-5 Mini', 'openai', 'always'),
  m('gpt-4.1', 'GPT-4.1', 'openai', 'none'),
  m('o3', 'o3', 'openai', 'always'),
  m('o4-mini', 'o4-mini', 'openai', 'always'),
  m('claude-4-sonnet', 'Claude 4 Sonnet', 'anthropic', 'optional'),
  m('claude-3-7-sonnet', 'Claude 3.7 Sonnet', 'anthropic', 'optional'),
  m('claude-3-5-sonnet', 'Claude 3.5 Sonnet', 'anthropic', 'none'),
  m('gemini-2.5-flash', 'Gemini 2.5 Flash (Preview)', 'google', 'always'),
  m('gemini-2.0-flash', 'Gemini 2.0 Flash', 'google', 'none'),
  m('o3-mini', 'o3-mini', 'openai', 'always'),
  m('gpt-4.1-mini', 'GPT-4.1 mini', 'openai', 'none'),
  m('gpt-4o', 'GPT-4o', 'openai', 'none'),
  m('gpt-4o-mini', 'GPT-4o mini', 'openai', 'none'),
  m('grok-3', 'Grok 3 (Preview)', 'xai', 'none'),
  m('grok-3-mini', 'Grok 3 Mini (Preview)', 'xai', 'always')
];

export const DEFAULT_MODEL: AiModelChoice = { name: 'gpt-5', thinkingEnabled: false };
export const DEFAULT_THINKING_MODEL: AiModelChoice = { name: 'gpt-5', thinkingEnabled: true };
export const DEFAULT_NON_THINKING_MODEL: AiModelChoice = { name: 'gpt-4.1', thinkingEnabled: false };

const support = (name: string) => aiModels.find((a) => a.model === name)?.thinkingSupport;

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
