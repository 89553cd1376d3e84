import { describe, expect, it } from 'vitest';
import { detectDownloadPlatform, installerUrls } from '$lib/desktop/download-page';

describe('download page', () => {
	it.each([
		['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
		['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
		['Mozilla/5.0 (X11; Linux x86_64)', 'unknown'],
		['', 'unknown'],
		// Both named: macOS wins.
		['Mozilla/5.0 (Macintosh; Windows)', 'macos']
	])('%s → %s', (agent, platform) => {
		expect(detectDownloadPlatform(agent)).toBe(platform);
	});

	it('names the installers of the configured version on the release host', () => {
		expect(installerUrls('https://releases.nuvra.example/', '0.5.2')).toEqual({
			macos: 'https://releases.nuvra.example/Nuvra_0.5.2_universal.dmg',
			windows: 'https://releases.nuvra.example/Nuvra_0.5.2_x64-setup.exe'
		});
	});
});
