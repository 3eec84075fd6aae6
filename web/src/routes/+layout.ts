// Client-only single-page app: the native shell serves the static bundle.
export const ssr = false;
export const prerender = false;
