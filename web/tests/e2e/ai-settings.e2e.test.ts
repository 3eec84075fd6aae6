// The provider-keys and custom-instructions tabs and the feedback form over
// the built app; the keychain lives in the page, the service is the stand-in.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp, useServiceStandIn } from './harness';
import { baseSettings, pageFake, serviceSetup } from './service-setup';

const app = useBuiltApp();
const service = useServiceStandIn();

async function openWorkspace(settings: Record<string, unknown>, keychain: Record<string, string> = {}, failSaves = false) {
  const page = await app.open(serviceSetup(settings, keychain, { failKeySaves: failSaves }));
  await page.getByRole('button', { name: 'Sales' }).click();
  await page.getByRole('button', { name: 'Settings' }).waitFor();
  return page;
}

async function openTab(page: Page, label: string) {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('dialog').getByRole('button', { name: label }).click();
  await page.getByRole('dialog').getByRole('heading', { name: label }).waitFor();
}

describe('assistant settings', () => {
  it('saves, shows and deletes a provider key in the keychain, its flag in the settings', async () => {
    const page = await openWorkspace(baseSettings, { 'googleAi-key': 'AIza-old' });
    await openTab(page, 'API Keys for AI Providers');
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('summary').allInnerTexts()).toEqual(['OpenAI', 'Google AI', 'Anthropic', 'xAI']);

    // Opening a section reads its key; nothing is read before.
    await dialog.getByText('Google AI', { exact: true }).click();
    await expect.poll(() => dialog.getByLabel('Google AI API Key').inputValue()).toBe('AIza-old');
    expect(await dialog.getByLabel('Google AI API Key').getAttribute('type')).toBe('password');

    await dialog.getByText('OpenAI', { exact: true }).click();
    await dialog.getByLabel('OpenAI API Key').fill('sk-test-1');
    await dialog.getByLabel('OpenAI API Key').press('Enter');
    await page.getByText('Key saved successfully.').waitFor();
    await screenshot(page, 'ai-keys-tab');
    let state = await pageFake(page);
    expect(state.keychain['openai-key']).toBe('sk-test-1');
    expect(state.settings.hasAiApiKey).toEqual({ openai: true, anthropic: false, googleAi: false, xai: false });

    await dialog.getByRole('button', { name: 'Delete' }).first().click();
    await page.getByText('Key deleted successfully.').waitFor();
    expect(await dialog.getByLabel('OpenAI API Key').inputValue()).toBe('');
    state = await pageFake(page);
    expect(state.keychain['openai-key']).toBeUndefined();
    expect(state.settings.hasAiApiKey.openai).toBe(false);
  });

  it('a keychain that refuses the key says so and leaves the flag unset', async () => {
    const page = await openWorkspace(baseSettings, {}, true);
    await openTab(page, 'API Keys for AI Providers');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Anthropic', { exact: true }).click();
    await dialog.getByLabel('Anthropic API Key').fill('sk-ant-1');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByRole('alert').getByText('Could not save key. Please try again.').waitFor();
    await screenshot(page, 'ai-keys-save-failed');
    expect((await pageFake(page)).settings.hasAiApiKey.anthropic).toBe(false);
  });

  it('stores the custom instructions and shows them again', async () => {
    const page = await openWorkspace({ ...baseSettings, customAiInstructions: 'Be brief.' });
    await openTab(page, 'Custom AI Instructions');
    const field = page.getByLabel('Instructions');
    expect(await field.inputValue()).toBe('Be brief.');
    await field.fill('Answer in SQL only.');
    await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved successfully.').waitFor();
    await screenshot(page, 'ai-instructions-tab');
    expect((await pageFake(page)).settings.customAiInstructions).toBe('Answer in SQL only.');
  });
});

describe('the feedback form', () => {
  const configured = () => ({ ...baseSettings, webService: { backendBaseUrl: service().url, apiBaseUrl: service().url } });

  it('sends the message with the signed-in e-mail and thanks the user', async () => {
    service().tokens.set('tok-1', 'ann@example.com');
    const page = await openWorkspace(configured(), { 'auth-token': 'tok-1' });
    await page.getByRole('button', { name: 'Share Feedback' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share Feedback' });
    await expect.poll(() => dialog.getByLabel('Email').inputValue()).toBe('ann@example.com');
    await dialog.getByLabel('Message').fill('The grid is fast.');
    await screenshot(page, 'feedback-form');
    await dialog.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('Thanks for your feedback!').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const posted = service().requests.find((r) => r.path === '/api/feedback');
    expect(JSON.parse(posted!.body)).toEqual({ message: 'The grid is fast.', email: 'ann@example.com' });
    await expect
      .poll(() => service().requests.filter((r) => r.path === '/api/event').map((r) => JSON.parse(r.body).name))
      .toContain('app:feedback');
  });

  it('keeps the form open with the service message when the post fails; a rejected token signs out', async () => {
    service().tokens.set('tok-2', 'bo@example.com');
    const page = await openWorkspace(configured(), { 'auth-token': 'tok-2' });
    service().failNext('/api/feedback', 401);
    await page.getByRole('button', { name: 'Share Feedback' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share Feedback' });
    await dialog.getByLabel('Message').fill('Hello');
    await dialog.getByLabel('Email').fill('   ');
    await dialog.getByRole('button', { name: 'Submit' }).click();
    await dialog.getByRole('alert').getByText('Unauthorized').waitFor();
    expect(await dialog.getByLabel('Message').inputValue()).toBe('Hello');
    expect(JSON.parse(service().requests.find((r) => r.path === '/api/feedback')!.body)).toEqual({ message: 'Hello' });
    await expect.poll(async () => (await pageFake(page)).keychain['auth-token']).toBeUndefined();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await openTab(page, 'Account');
    await page.getByRole('dialog').getByRole('heading', { name: 'Account' }).waitFor();
    await expect.poll(() => page.getByText('Authenticated as:').count()).toBe(0);
  });

  it('posts the e-mail as typed, an address or not', async () => {
    const page = await openWorkspace(configured());
    await page.getByRole('button', { name: 'Share Feedback' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share Feedback' });
    await dialog.getByLabel('Message').fill('Reply by phone');
    await dialog.getByLabel('Email').fill('call me: 555 0100');
    await dialog.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('Thanks for your feedback!').waitFor();
    const posted = service().requests.find((r) => r.path === '/api/feedback');
    expect(JSON.parse(posted!.body)).toEqual({ message: 'Reply by phone', email: 'call me: 555 0100' });
  });

  it('with no service configured says so and sends nothing', async () => {
    const page = await openWorkspace(baseSettings);
    await page.getByRole('button', { name: 'Share Feedback' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share Feedback' });
    await dialog.getByText('No web service is configured, so feedback cannot be sent.').waitFor();
    expect(await dialog.getByRole('button', { name: 'Submit' }).isDisabled()).toBe(true);
    expect(service().requests).toEqual([]);
  });
});
