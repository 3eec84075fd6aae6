// Where the maker's web service lives. Nothing is built in: the addresses are
// settings, empty by default, applied to `appConfig`; with none set every
// caller answers that no service is configured and sends nothing.
import { writable, type Readable } from 'svelte/store';
import { appConfig, type AppConfig } from '$lib/app-config';

export type ServiceConfig = Pick<AppConfig, 'backendBaseUrl' | 'apiBaseUrl' | 'googleClientId'>;

/** The settings members that hold the addresses (all optional). */
export type WebServiceSettings = Partial<ServiceConfig>;

const configured = writable(false);
/** Whether a service is configured, for screens that say so. */
export const serviceConfiguredStore: Readable<boolean> = { subscribe: configured.subscribe };

export function configureService(next: Partial<ServiceConfig>) {
  Object.assign(appConfig, next);
  configured.set(serviceConfigured());
}

export const NO_SERVICE_MESSAGE = 'No web service is configured, so nothing was sent.';

export function serviceConfigured(): boolean {
  return appConfig.apiBaseUrl !== '' && appConfig.backendBaseUrl !== '';
}

/** An http(s) base address without its trailing slashes, or '' when unusable. */
function baseAddress(name: string, value: unknown): string {
  if (typeof value !== 'string' || value.trim() === '') return '';
  try {
    const url = new URL(value.trim());
    // Tokens and provider keys go with the requests: plain http only to this machine.
    const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
    if ((url.protocol === 'https:' || (url.protocol === 'http:' && loopback)) && !url.search && !url.hash) {
      return url.href.replace(/\/+$/, '');
    }
  } catch {
    // reported below
  }
  console.error(`The setting ${name} is not an https base address; no web service is used`);
  return '';
}

/** The configuration the settings give; one unusable address leaves the service off. */
export function serviceConfigFromSettings(s: WebServiceSettings | undefined): ServiceConfig {
  const backendBaseUrl = baseAddress('backendBaseUrl', s?.backendBaseUrl);
  const apiBaseUrl = baseAddress('apiBaseUrl', s?.apiBaseUrl);
  const both = backendBaseUrl !== '' && apiBaseUrl !== '';
  return {
    backendBaseUrl: both ? backendBaseUrl : '',
    apiBaseUrl: both ? apiBaseUrl : '',
    googleClientId: typeof s?.googleClientId === 'string' ? s.googleClientId.trim() : ''
  };
}
