// Where the maker's web service lives. Nothing is built in: with no address
// set, every caller answers that no service is configured and sends nothing.
export interface ServiceConfig {
  /** Pages opened in the browser and the sign-in redirect address. */
  backendBaseUrl: string;
  /** Base of every path that begins with "/api". */
  apiBaseUrl: string;
  /** OAuth client id of the account sign-in registered with Google. */
  googleClientId: string;
}

export const serviceConfig: ServiceConfig = { backendBaseUrl: '', apiBaseUrl: '', googleClientId: '' };

export function configureService(next: Partial<ServiceConfig>) {
  Object.assign(serviceConfig, next);
}

export const NO_SERVICE_MESSAGE = 'No web service is configured, so nothing was sent.';

export function serviceConfigured(): boolean {
  return serviceConfig.apiBaseUrl !== '' && serviceConfig.backendBaseUrl !== '';
}
