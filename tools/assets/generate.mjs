#!/usr/bin/env node
// Build-time generator of the executable's embedded data. Two jobs:
//
//   generate.mjs assets --input <dir> --output <file.cpp> --function <name> [--fallback <dir>] [--quality 0-11]
//       Every file of <dir> (or of <fallback> when <dir> does not exist) as one brotli stream
//       each, in <file.cpp> plus <file.bin> beside it, with the script hashes.
//
//   generate.mjs config --config <app.conf.json> --deployment <name> --output <file.cpp> [--app-origin <origin>]
//       The configuration document resolved against config/deployment/<name>.json, as C++
//       constants. Reads NUVRA_DEPLOYMENT_* overrides and the deployment's secrets from the
//       environment (tools/deployment, which the front end's build reads too).
//
// Outputs are rewritten only when their content changes.
import fs from 'node:fs';
import path from 'node:path';
import { buildTable, listFiles, renderCpp } from './lib/asset_table.mjs';
import { renderConfigCpp, resolveConfig } from './lib/app_config.mjs';
import { loadDeployment } from '../deployment/deployment.mjs';
import { writeIfChanged } from './lib/cpp.mjs';

function options(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    if (!flag.startsWith('--') || argv[i + 1] === undefined) throw new Error(`bad argument "${flag}"`);
    out[flag.slice(2)] = argv[i + 1];
  }
  return out;
}

function need(opts, name) {
  if (!opts[name]) throw new Error(`--${name} is required`);
  return opts[name];
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`${file}: ${error.message}`);
  }
}

function assets(opts) {
  // --files-digest only changes the command line when the set of input files changes.
  const output = path.resolve(need(opts, 'output'));
  const input = path.resolve(need(opts, 'input'));
  let root = input;
  let label = opts.label ?? path.basename(input);
  if (!fs.existsSync(input)) {
    if (!opts.fallback) throw new Error(`${input} does not exist`);
    root = path.resolve(opts.fallback);
    label = 'the built-in boot page';
    console.log(`assets: ${opts.label ?? input} not found, embedding the built-in boot page`);
  }
  const quality = opts.quality === undefined ? 11 : Number(opts.quality);
  const files = listFiles(root);
  if (!files.some((f) => f.key === '/index.html')) {
    // The front-end build copies 200.html to index.html; without the boot page under that
    // name every request of the app origin would fail.
    const page = files.find((f) => f.key === '/200.html');
    if (!page) throw new Error(`${label} has neither index.html nor 200.html`);
    if (root === input) console.warn(`assets: ${label} has no index.html, serving 200.html under that name too`);
    files.push({ key: '/index.html', file: page.file });
    files.sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
  }
  const table = buildTable(files, { quality });
  const blobPath = output.replace(/\.cpp$/, '') + '.bin';
  writeIfChanged(blobPath, table.blob);
  writeIfChanged(output, renderCpp(table, { functionName: need(opts, 'function'), blobPath, source: label }));
  const size = table.records.reduce((sum, r) => sum + r.size, 0);
  console.log(
    `assets: ${table.records.length} files, ${size} bytes, ${table.blob.length} compressed, ${table.globalHashes.length} script hashes`,
  );
}

function config(opts) {
  const document = readJson(need(opts, 'config'));
  const deployment = loadDeployment(need(opts, 'deployment'));
  const resolved = resolveConfig(document, deployment, { appOrigin: opts['app-origin'] });
  const source = `${path.basename(opts.config)} and deployment "${resolved.deployment.name}"`;
  writeIfChanged(path.resolve(need(opts, 'output')), renderConfigCpp(resolved, { source }));
}

try {
  const [job, ...rest] = process.argv.slice(2);
  const opts = options(rest);
  if (job === 'assets') assets(opts);
  else if (job === 'config') config(opts);
  else throw new Error('usage: generate.mjs assets|config --option value …');
} catch (error) {
  console.error(`tools/assets: ${error.message}`);
  process.exit(1);
}
