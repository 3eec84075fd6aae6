import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installFakeBridge } from '../../fake_bridge';
import { settingsStore } from '$lib/components/stores';
import { createModelPicker } from '$lib/models/service/model-picker';
import AiModelPicker from '$lib/components/ai-settings/AiModelPicker.svelte';

afterEach(cleanup);

describe('model picker', () => {
  it('starts from the stored model of its kind and stores each change, the list staying open', async () => {
    installFakeBridge(window, {
      storeFiles: { '.settings': { data: { customPythonInterpreters: [], lastUsedAiModel: { codeAction: { name: 'o3', thinkingEnabled: false } } } } }
    });
    await settingsStore.init();
    const chat = createModelPicker('chat');
    expect(chat.getModel()).toEqual({ name: 'gpt-5', thinkingEnabled: false });
    expect(createModelPicker('codeAction').getModel()).toEqual({ name: 'o3', thinkingEnabled: true });

    render(AiModelPicker, { picker: chat });
    await fireEvent.click(screen.getByRole('button', { name: 'Model' }));
    expect(await screen.findAllByRole('option')).toHaveLength(18);
    expect(screen.getByText('Recommended')).toBeTruthy();

    await fireEvent.click(screen.getByRole('option', { name: /GPT-4o mini/ }));
    expect(settingsStore.value.lastUsedAiModel.chat).toEqual({ name: 'gpt-4o-mini', thinkingEnabled: false });
    // Thinking on for a model without it switches to the thinking default.
    await fireEvent.click(screen.getByRole('switch', { name: 'Thinking' }));
    expect(chat.getModel()).toEqual({ name: 'gpt-5', thinkingEnabled: true });
    await waitFor(() => expect(screen.getByRole('button', { name: 'Model' }).textContent).toMatch(/GPT-5\s*· Thinking/));
    expect(screen.getAllByRole('option')).toHaveLength(18);
    expect(settingsStore.value.lastUsedAiModel.codeAction).toEqual({ name: 'o3', thinkingEnabled: false });
  }, 30_000);
});
