import { describe, expect, it } from 'vitest';
import { detectDownloadPlatform, installerUrls } from '$lib/desktop/download-page';

describe('download page', () => {
	it.each([
		['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
		['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
		['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
		['Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0', 'linux'],
		// A phone names Linux too; a desktop package is no use there.
		['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36', 'unknown'],
		['Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)', 'unknown'],
		['', 'unknown'],
		// Several named: macOS wins, then Windows.
		['Mozilla/5.0 (Macintosh; Windows)', 'macos'],
		['Mozilla/5.0 (Windows NT 10.0; Linux emulation)', 'windows']
	])('%s → %s', (agent, platform) => {
		expect(detectDownloadPlatform(agent)).toBe(platform);
	});

	it('names the installers of the configured version on the release host', () => {
		expect(installerUrls('https://releases.nuvra.example/', '0.5.2')).toEqual({
			macos: 'https://releases.nuvra.example/Nuvra_0.5.2_universal.dmg',
			windows: 'https://releases.nuvra.example/Nuvra_0.5.2_x64-setup.exe',
			linux: 'https://releases.nuvra.example/nuvra-desktop_0.5.2_amd64.deb'
		});
	});
});
