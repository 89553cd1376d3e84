#!/usr/bin/env node
// Prints one resolved deployment setting: node tools/deployment/get.mjs <deployment> <key>
// (with the build environment's overrides, as the builds see it). With --release first, the
// deployment must also be one that may reach users (assertReleasable). Exit 1 on any fault.
import { assertReleasable, loadDeployment } from './deployment.mjs';

try {
  const args = process.argv.slice(2);
  const release = args[0] === '--release';
  const [name, key] = release ? args.slice(1) : args;
  const settings = loadDeployment(name);
  if (release) assertReleasable(settings);
  if (!(key in settings) || typeof settings[key] !== 'string') throw new Error(`no text setting "${key}"`);
  process.stdout.write(`${settings[key]}\n`);
} catch (error) {
  console.error(`tools/deployment: ${error.message}`);
  process.exit(1);
}
