// What the web tests share: the build's paths (from ctest's environment),
// the module under node, the native tool and the sample tables.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

export function environment() {
  const names = ['ROWLENS_SITE', 'ROWLENS_NATIVE', 'ROWLENS_MAKE_TABLE', 'ROWLENS_SOURCE', 'ROWLENS_SCRATCH'];
  for (const name of names) assert.ok(process.env[name], `${name} is not set: run the tests through ctest`);
  return {
    site: process.env.ROWLENS_SITE,
    native: process.env.ROWLENS_NATIVE,
    makeTable: process.env.ROWLENS_MAKE_TABLE,
    source: process.env.ROWLENS_SOURCE,
    scratch: process.env.ROWLENS_SCRATCH,
    chromium: process.env.ROWLENS_CHROMIUM,
  };
}

// The module as the page loads it, through viewer_api.js. Node's fetch reads
// no files, so the WebAssembly comes as bytes.
export async function loadModule() {
  const { site } = environment();
  const require = createRequire(import.meta.url);
  const createViewerModule = require(path.join(site, 'viewer_module.js'));
  const { loadViewer } = await import(path.join(site, 'viewer_api.js'));
  return loadViewer(createViewerModule, { wasmBinary: fs.readFileSync(path.join(site, 'viewer_module.wasm')) });
}

// The native tool's JSON form for its arguments after --json.
export function nativeJson(args) {
  return execFileSync(environment().native, ['--json', ...args], { maxBuffer: 1 << 30 });
}

// The samples, each a table at offset 0.
export function sampleFiles() {
  const { source } = environment();
  const dir = path.join(source, 'samples');
  return fs.readdirSync(dir).filter((name) => name.endsWith('.utf')).sort().map((name) => path.join(dir, name));
}
