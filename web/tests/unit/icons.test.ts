// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { PNG } from 'pngjs';
import { ICO_SIZES, LAUNCHER_SIZES, buildIco, renderPng, renderRgba } from '../../../tools/icons/generate.mjs';

const staticDir = resolve(process.cwd(), 'static');
const hicolorDir = resolve(process.cwd(), '../config/icons/hicolor');
const LIME = [0xc8, 0xf0, 0x26, 0xff];
const GREEN = [0x16, 0x33, 0x2a];

function ihdr(png: Buffer) {
	expect(png.subarray(1, 4).toString('ascii')).toBe('PNG');
	return {
		width: png.readUInt32BE(16),
		height: png.readUInt32BE(20),
		bitDepth: png[24],
		colourType: png[25],
		interlace: png[28]
	};
}

function checkPng(png: Buffer, size: number) {
	expect(ihdr(png)).toEqual({ width: size, height: size, bitDepth: 8, colourType: 6, interlace: 0 });
	const image = PNG.sync.read(png);
	const at = (x: number, y: number) => Array.from(image.data.subarray((y * size + x) * 4, (y * size + x) * 4 + 4));
	for (const [x, y] of [
		[0, 0],
		[size - 1, 0],
		[0, size - 1],
		[size - 1, size - 1]
	])
		expect(at(x, y)).toEqual(LIME);
	for (let i = 3; i < image.data.length; i += 4) if (image.data[i] !== 255) throw new Error(`transparent pixel at ${(i - 3) / 4}`);
	// The mark sits in the middle: some pixels there are the dark green.
	let green = 0;
	for (let y = size / 4; y < (3 * size) / 4; y++)
		for (let x = size / 4; x < (3 * size) / 4; x++) if (at(Math.floor(x), Math.floor(y)).slice(0, 3).join() === GREEN.join()) green++;
	expect(green).toBeGreaterThan(0);
}

describe('web icons', () => {
	const pngs: Array<[string, number]> = [
		['favicon-96.png', 96],
		['apple-touch-icon.png', 180],
		['brand-icon-512.png', 512]
	];
	for (const [file, size] of pngs)
		it(`${file} is a ${size}px opaque RGBA PNG of the mark`, () => checkPng(readFileSync(resolve(staticDir, file)), size));

	it('favicon.ico holds six PNG entries in the order 32, 16, 24, 48, 64, 256', () => {
		const ico = readFileSync(resolve(staticDir, 'favicon.ico'));
		expect(ico.readUInt16LE(0)).toBe(0);
		expect(ico.readUInt16LE(2)).toBe(1);
		const count = ico.readUInt16LE(4);
		const sizes: number[] = [];
		for (let i = 0; i < count; i++) {
			const at = 6 + 16 * i;
			const size = ico[at] === 0 ? 256 : ico[at];
			expect(ico.readUInt16LE(at + 6)).toBe(32);
			const length = ico.readUInt32LE(at + 8);
			const offset = ico.readUInt32LE(at + 12);
			checkPng(ico.subarray(offset, offset + length), size);
			sizes.push(size);
		}
		expect(sizes).toEqual([32, 16, 24, 48, 64, 256]);
		expect(ICO_SIZES).toEqual(sizes);
	});

	it('the committed icons are what the SVG source renders today', () => {
		expect(readFileSync(resolve(staticDir, 'favicon.ico')).equals(buildIco())).toBe(true);
		expect(readFileSync(resolve(staticDir, 'brand-icon-512.png')).equals(renderPng(512))).toBe(true);
	});

	it('the launcher has a committed icon at each size the desktop asks for, as the source renders it', () => {
		expect(LAUNCHER_SIZES).toEqual([16, 24, 32, 48, 64, 128, 256, 512]);
		for (const size of LAUNCHER_SIZES) {
			const png = readFileSync(resolve(hicolorDir, `${size}x${size}.png`));
			checkPng(png, size);
			expect(png.equals(renderPng(size)), `${size}x${size}.png`).toBe(true);
		}
	});

	it('the window icon is 32 × 32 RGBA, 4096 bytes, fully opaque', () => {
		const rgba = renderRgba(32);
		expect(rgba.length).toBe(4096);
		for (let i = 3; i < rgba.length; i += 4) expect(rgba[i]).toBe(255);
	});
});
