// The fake bridge of the web-service screens' browser tests: one workspace
// "Sales", a keychain kept in the page (`fake.keychain`), the settings file,
// and the addresses opened in the browser recorded (`fake.opened`).
import type { Page } from 'playwright-core';

export const baseSettings = {
  hasAiApiKey: { openai: false, anthropic: false, googleAi: false, xai: false },
  customPythonInterpreters: [],
  lastUsedAiModel: {}
};

export function serviceSetup(
  settings: Record<string, unknown>,
  keychain: Record<string, string> = {},
  opts: { failKeySaves?: boolean } = {}
): string {
  return `
  fake.storeFiles['.settings'] = { data: ${JSON.stringify(settings)} };
  fake.keychain = ${JSON.stringify(keychain)};
  fake.opened = [];
  fake.handlers['select_internal'] = function (a) {
    if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Sales' }] };
    if (/_migration/.test(a.query)) return { columns: [], rows: [{ version: '14' }] };
    return { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['load_keyring_password'] = function (a) {
    if (!(a.id in fake.keychain)) throw 'No matching entry found in secure storage';
    return fake.keychain[a.id];
  };
  fake.handlers['set_keyring_password'] = function (a) {
    if (${!!opts.failKeySaves} && a.id !== 'auth-token') throw 'The keychain is locked';
    fake.keychain[a.id] = a.password;
    return null;
  };
  fake.handlers['delete_keyring_password'] = function (a) { delete fake.keychain[a.id]; return null; };
  fake.handlers['get_machine_uid'] = function () { return 'machine-1'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['plugin:deep-link|get_current'] = function () { return null; };
  fake.handlers['plugin:shell|open'] = function (a) { fake.opened.push(a.path); return null; };
`;
}

/** The stand-in's accounts of a page set up by `signedInSetup`, for `useServiceStandIn`. */
export const signedInAccount = { 'token-e2e': 'ann@example.org' };

/** A page signed in to the service at `serviceUrl` (access token "token-e2e", machine "machine-e2e"), with no other secret kept. */
export function signedInSetup(serviceUrl: string): string {
  return `
  fake.storeFiles['.settings'] = { data: ${JSON.stringify({ ...baseSettings, webService: { backendBaseUrl: serviceUrl, apiBaseUrl: serviceUrl } })} };
  fake.handlers['load_keyring_password'] = function (a) {
    if (a.id === 'auth-token') return 'token-e2e';
    throw 'No matching entry found in secure storage';
  };
  fake.handlers['get_machine_uid'] = function () { return 'machine-e2e'; };
`;
}

type PageFake = {
  keychain: Record<string, string>;
  opened: string[];
  storeFiles: Record<string, { data: Record<string, unknown> }>;
};

/** The page's keychain, settings and opened addresses, as they are now. */
export const pageFake = (page: Page) =>
  page.evaluate(() => {
    const f = (window as unknown as { __VELTRANE__: PageFake }).__VELTRANE__;
    return {
      keychain: { ...f.keychain },
      opened: [...f.opened],
      settings: JSON.parse(JSON.stringify(f.storeFiles['.settings']?.data ?? {}))
    };
  });
