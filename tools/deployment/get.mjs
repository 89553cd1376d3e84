#!/usr/bin/env node
// Prints one resolved deployment setting: node tools/deployment/get.mjs <deployment> <key>
// (with the build environment's overrides, as the builds see it). Exit 1 on any fault.
import { loadDeployment } from './deployment.mjs';

try {
  const [name, key] = process.argv.slice(2);
  const settings = loadDeployment(name);
  if (!(key in settings) || typeof settings[key] !== 'string') throw new Error(`no text setting "${key}"`);
  process.stdout.write(`${settings[key]}\n`);
} catch (error) {
  console.error(`tools/deployment: ${error.message}`);
  process.exit(1);
}
