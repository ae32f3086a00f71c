// What the web tests share: the build's paths (from ctest's environment),
// the module under node, the native tool and the sample tables.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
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

// The tool's way to edit a table: --extract DIR FILE OFFSET, table.json
// edited as text (edit(text, dir) gives the new text, and may replace the
// cells' files in dir), then --pack DIR with packArgs (a new file, or
// FILE OFFSET to write back into a copy of FILE). The bytes that come out.
export function packedByHand(file, offsetAndPack, edit) {
  const { native, scratch } = environment();
  const [offset, writeBack = false] = offsetAndPack;
  const dir = path.join(scratch, 'by_hand');
  fs.rmSync(dir, { recursive: true, force: true });
  execFileSync(native, ['--extract', dir, file, offset], { stdio: 'ignore' });
  const jsonPath = path.join(dir, 'table.json');
  const text = fs.readFileSync(jsonPath, 'utf8');
  const edited = edit(text, dir);
  assert.notEqual(edited, text);
  fs.writeFileSync(jsonPath, edited);
  const out = path.join(scratch, 'by_hand.utf');
  fs.rmSync(out, { force: true });
  if (writeBack) fs.copyFileSync(file, out);
  const run = spawnSync(native, ['--pack', dir, out, ...(writeBack ? [offset] : [])]);
  if (run.status !== 0) return { report: run.stderr.toString() };
  return fs.readFileSync(out);
}

// text with old, which it must hold, replaced by now.
export function replaced(text, old, now) {
  assert.ok(text.includes(old), old);
  return text.replace(old, now);
}
