#!/usr/bin/env node
// Renders every product icon from brand-mark.svg.
//   node tools/icons/generate.mjs [--web <dir>] [--bundle <dir>]
// --web (default web/static) gets favicon.ico, favicon-96.png, apple-touch-icon.png and
// brand-icon-512.png; --bundle (only when given) gets the packaging icons the application
// configuration names, window-icon-32.rgba (the raw 32 × 32 RGBA window icon) and hicolor/,
// the launcher's icon at each size a desktop's theme looks for (hicolor/<n>x<n>.png).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
// The renderer is a dev dependency of the front end.
const require = createRequire(join(root, 'web/package.json'));
const { Resvg } = require('@resvg/resvg-js');

export const ICO_SIZES = [32, 16, 24, 48, 64, 256];
// Panels, menus, docks and application grids ask the icon theme for these.
export const LAUNCHER_SIZES = [16, 24, 32, 48, 64, 128, 256, 512];
const svg = readFileSync(join(here, 'brand-mark.svg'));

/** PNG (8-bit RGBA, not interlaced) of the mark at `size` pixels square. */
export function renderPng(size) {
  return new Resvg(svg, { fitTo: { mode: 'width', value: size }, background: '#C8F026' }).render().asPng();
}

/** Raw RGBA pixels of the mark, row by row. */
export function renderRgba(size) {
  const image = new Resvg(svg, { fitTo: { mode: 'width', value: size } }).render();
  return Buffer.from(image.pixels);
}

/** An icon file whose entries are PNG images, in the given order. */
export function buildIco(sizes = ICO_SIZES) {
  const images = sizes.map((size) => ({ size, png: renderPng(size) }));
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2); // icon
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at); // 0 means 256
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt8(0, at + 2); // no palette
    header.writeUInt8(0, at + 3);
    header.writeUInt16LE(1, at + 4); // colour planes
    header.writeUInt16LE(32, at + 6); // bits per pixel
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.png)]);
}

/** A macOS icon file with PNG entries (128, 256, 512 and 1024 pixels). */
export function buildIcns() {
  const entries = [
    ['ic07', 128],
    ['ic08', 256],
    ['ic09', 512],
    ['ic10', 1024],
  ].map(([type, size]) => {
    const png = renderPng(size);
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([head, png]);
  });
  const body = Buffer.concat(entries);
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([head, body]);
}

export function writeWebIcons(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'favicon.ico'), buildIco());
  writeFileSync(join(dir, 'favicon-96.png'), renderPng(96));
  writeFileSync(join(dir, 'apple-touch-icon.png'), renderPng(180));
  writeFileSync(join(dir, 'brand-icon-512.png'), renderPng(512));
}

export function writeBundleIcons(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, '32x32.png'), renderPng(32));
  writeFileSync(join(dir, '128x128.png'), renderPng(128));
  writeFileSync(join(dir, '128x128@2x.png'), renderPng(256));
  writeFileSync(join(dir, 'icon.ico'), buildIco());
  writeFileSync(join(dir, 'icon.icns'), buildIcns());
  writeFileSync(join(dir, 'window-icon-32.rgba'), renderRgba(32));
  mkdirSync(join(dir, 'hicolor'), { recursive: true });
  for (const size of LAUNCHER_SIZES) writeFileSync(join(dir, 'hicolor', `${size}x${size}.png`), renderPng(size));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const value = (flag) => {
    const i = args.indexOf(flag);
    return i >= 0 ? resolve(args[i + 1]) : undefined;
  };
  const web = value('--web') ?? join(root, 'web/static');
  writeWebIcons(web);
  console.log(`icons: wrote the web icons to ${web}`);
  const bundle = value('--bundle');
  if (bundle) {
    writeBundleIcons(bundle);
    console.log(`icons: wrote the bundle icons to ${bundle}`);
  }
}
