// The settings screen over the built app and the fake bridge.
import { describe, it } from 'vitest';
import { useBuiltApp } from './harness';
import { baseSettings, serviceSetup } from './service-setup';

const app = useBuiltApp();

describe('the settings screen', () => {
  it('heads every tab with its label', async () => {
    const page = await app.open(serviceSetup(baseSettings));
    await page.getByRole('button', { name: 'Sales' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    const dialog = page.getByRole('dialog');
    for (const tab of ['Account', 'API Keys for AI Providers', 'Custom AI Instructions', 'Python Interpreters', 'Environment Variables']) {
      await dialog.getByRole('button', { name: tab, exact: true }).click();
      await dialog.getByRole('heading', { name: tab, exact: true }).waitFor({ timeout: 5000 });
    }
  });
});
