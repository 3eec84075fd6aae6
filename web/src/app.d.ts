// Ambient types for SvelteKit.
declare global {
  const __APP_VERSION__: string;
  namespace App {}
}

export {};
