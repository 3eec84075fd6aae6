// The import-source catalogue is third-party data kept outside the repository
// (beside the checkout or beside the local repository it was cloned from, or
// where VELTRANE_ETL_DATA_DIR points). This plug-in
// gives the app the catalogue list as a module, the connector specifications
// and logos as separately loaded assets (alias "$etl-data"), and puts the
// data's provenance note beside them in the built assets.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { isAbsolute, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';

const webDir = fileURLToPath(new URL('.', import.meta.url));

export function etlDataDir(): string {
  return resolve(process.env.VELTRANE_ETL_DATA_DIR ?? besideCheckout());
}

// A fresh clone made elsewhere (a CI run, a scratch copy) finds the data
// beside the repository it was cloned from.
function besideCheckout(): string {
  const own = resolve(webDir, '../../shared/data/etl');
  if (existsSync(own)) return own;
  try {
    const origin = execFileSync('git', ['-C', webDir, 'config', '--get', 'remote.origin.url'], { encoding: 'utf8' }).trim();
    const path = origin.startsWith('file://') ? fileURLToPath(origin) : origin;
    const beside = isAbsolute(path) ? resolve(path, '../shared/data/etl') : undefined;
    if (beside && existsSync(beside)) return beside;
  } catch {
    // Not a clone, or no git: the own place is the one to name in the error.
  }
  return own;
}

export function etlCatalogue(): Plugin {
  const dir = etlDataDir();
  const needed = ['sources.json', 'source-details', 'images', 'PROVENANCE.md'];
  const missing = needed.filter((f) => !existsSync(resolve(dir, f)));
  if (missing.length > 0) {
    throw new Error(
      `The import-source catalogue data are missing (${missing.join(', ')}) in ${dir}. ` +
        'Place the catalogue folder (sources.json, source-details/, images/, PROVENANCE.md) there, ' +
        'or point VELTRANE_ETL_DATA_DIR at it.'
    );
  }
  const virtualId = 'virtual:etl-sources';
  return {
    name: 'veltrane-etl-catalogue',
    config: () => ({
      resolve: { alias: { '$etl-data': dir } },
      server: { fs: { allow: [dir] } }
    }),
    resolveId: (id) => (id === virtualId ? '\0' + virtualId : undefined),
    load(id) {
      if (id !== '\0' + virtualId) return undefined;
      this.addWatchFile(resolve(dir, 'sources.json'));
      return `export default ${readFileSync(resolve(dir, 'sources.json'), 'utf8')};`;
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'etl/PROVENANCE.md', source: readFileSync(resolve(dir, 'PROVENANCE.md')) });
    }
  };
}
