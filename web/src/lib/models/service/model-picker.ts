// One model picker per assistant input: the choice follows the stored last
// model of its kind, and every change is stored back.
import { derived, type Readable } from 'svelte/store';
import { settingsStore, type AiModelChoice } from '$lib/components/stores';
import { chooseModel, initialModelChoice, switchThinking } from './ai-models';

export type ModelPickerKind = 'chat' | 'codeAction';

export interface ModelPicker extends Readable<AiModelChoice> {
  /** The current choice, sent with each request. */
  getModel(): AiModelChoice;
  choose(name: string): Promise<void>;
  setThinking(on: boolean): Promise<void>;
}

export function createModelPicker(kind: ModelPickerKind): ModelPicker {
  const current = () => initialModelChoice(settingsStore.value.lastUsedAiModel[kind]);
  const store = (choice: AiModelChoice) =>
    settingsStore.update((s) => ({ ...s, lastUsedAiModel: { ...s.lastUsedAiModel, [kind]: choice } }));
  const choice = derived(settingsStore, (s) => initialModelChoice(s.lastUsedAiModel[kind]));
  return {
    subscribe: choice.subscribe,
    getModel: current,
    choose: (name) => store(chooseModel(current(), name)),
    setThinking: (on) => store(switchThinking(current(), on))
  };
}
