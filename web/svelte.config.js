// The app is a static single-page bundle embedded by the native shell:
// no server rendering, every unknown path falls back to index.html.
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
    alias: {
      // The shared package is its own npm project; the app compiles its sources directly.
      '@veltrane/shared': 'packages/shared/src',
      '@veltrane/shared/*': 'packages/shared/src/*'
    }
  }
};

export default config;
