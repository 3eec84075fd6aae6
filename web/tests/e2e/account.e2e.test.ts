// Sign-in dialog and the Account tab over the built app, against the loopback
// stand-in of the web service.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp, useServiceStandIn } from './harness';
import { baseSettings, pageFake, serviceSetup } from './service-setup';

type Emitter = { emitNative(e: string, p: unknown): void };
const deliverLinks = (page: Page, urls: string[]) =>
  page.evaluate((u) => (window as unknown as { __VELTRANE__: Emitter }).__VELTRANE__.emitNative('deep-link://new-url', u), urls);

const app = useBuiltApp();
const service = useServiceStandIn();

async function openAccountTab(settings: Record<string, unknown>, keychain?: Record<string, string>): Promise<Page> {
  const page = await app.open(serviceSetup(settings, keychain));
  await page.getByRole('button', { name: 'Sales' }).click();
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('dialog').getByRole('heading', { name: 'Account' }).waitFor();
  return page;
}

/** Signed out, the tab holds its heading alone: no sign-in offer there. */
async function expectOnlyHeading(page: Page) {
  const tab = page.getByRole('dialog').getByRole('heading', { name: 'Account' }).locator('xpath=..');
  expect(await tab.getByText('Not signed in.').count()).toBe(0);
  expect(await tab.getByRole('button', { name: 'Sign in', exact: true }).count()).toBe(0);
}

/** A sign-in link nobody asked for here opens the dialog, which says so. */
async function openDialogByPlantedLink(page: Page, link: string) {
  await deliverLinks(page, [link]);
  const dialog = page.getByRole('dialog', { name: 'Sign in' });
  await dialog.getByText('This sign-in link was not requested from this application').waitFor();
  return dialog;
}

const configured = () => ({ ...baseSettings, webService: { backendBaseUrl: service().url, apiBaseUrl: service().url } });

describe('sign-in and the Account tab', () => {
  it('signs in by e-mail link, shows the account and signs out without telling the service', async () => {
    const page = await openAccountTab(configured());
    await expectOnlyHeading(page);
    await screenshot(page, 'account-signed-out');
    // A planted link, with no sign-in started here, is not exchanged: the dialog says why.
    service().magicLinkTokens.set('link-1', 'ann@example.com');
    const link = 'veltrane://app-login-deeplink?auth_type=magic_link&email=ann%40example.com&token=link-1';
    const dialog = await openDialogByPlantedLink(page, link);
    expect(service().requests.some((r) => r.path === '/api/magic-link')).toBe(false);

    await dialog.getByRole('button', { name: 'Continue with email' }).click();
    await expect.poll(async () => (await pageFake(page)).opened.length).toBe(1);
    await screenshot(page, 'sign-in-dialog');
    expect((await pageFake(page)).opened[0]).toBe(`${service().url}/login?redirect=/app-login-callback`);

    await deliverLinks(page, [link]);
    // Opened by the link, the dialog was not asked for the success banner.
    await page.getByText('Authenticated as:').waitFor();
    await page.getByText('ann@example.com').waitFor();
    expect(await page.getByRole('dialog', { name: 'Sign in' }).count()).toBe(0);
    const token = (await pageFake(page)).keychain['auth-token'];
    expect(service().tokens.get(token)).toBe('ann@example.com');
    const user = service().requests.find((r) => r.path === '/api/user');
    expect(user?.headers.authorization).toBe(`Bearer ${token}`);
    await screenshot(page, 'account-signed-in');

    const sent = service().requests.length;
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Authenticated as:').waitFor({ state: 'detached' });
    await expectOnlyHeading(page);
    expect((await pageFake(page)).keychain['auth-token']).toBeUndefined();
    // Only the telemetry beat may still reach the service.
    expect(service().requests.slice(sent).filter((r) => r.path !== '/api/event')).toEqual([]);
  });

  it('a refused sign-in shows the service message in the dialog; closing it clears the error', async () => {
    const page = await openAccountTab(configured());
    const dialog = await openDialogByPlantedLink(page, 'veltrane://app-login-deeplink?code=planted');
    await dialog.getByRole('button', { name: 'Continue with Google' }).click();
    await expect.poll(async () => (await pageFake(page)).opened.length).toBe(1);
    await deliverLinks(page, ['veltrane://app-login-deeplink?code=unknown']);
    await dialog.getByRole('alert').getByText('Google sign-in failed.').waitFor();
    await screenshot(page, 'sign-in-refused');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  it('with no service configured says so and sends nothing', async () => {
    const page = await openAccountTab(baseSettings, { 'auth-token': 'old-token' });
    await page.getByText('No web service is configured, so there is no account to sign in to.').waitFor();
    await screenshot(page, 'account-no-service');
    await page.waitForTimeout(300);
    expect(service().requests).toEqual([]);
  });
});
