// The install-location check at start-up: its result, and whether update checks may run
// (never while the unsupported-location block is shown).
import { isDesktopHost } from '$lib/env';
import { reportException, reportMessage } from '$lib/reporting';
import { desktopBridge, type InstallLocationStatus } from './bridge';

const state = $state({ status: null as InstallLocationStatus | null });
let settle!: (blocked: boolean) => void;
/** Resolves once the check has an outcome: true when the location is unsupported. */
export const installLocationSettled: Promise<boolean> = new Promise((resolve) => (settle = resolve));

export const installLocation = {
	get status(): InstallLocationStatus | null {
		return state.status;
	},
	get blocked(): boolean {
		return state.status !== null && state.status.isSupported === false;
	}
};

/** Runs the check once; resolves to whether the app may go on to check for updates. */
export async function runInstallLocationStep(): Promise<boolean> {
	if (!isDesktopHost()) {
		settle(false);
		return false;
	}
	try {
		const status = await desktopBridge.getInstallLocationStatus();
		state.status = status;
		if (!status.isSupported) {
			const category = desktopBridge.classifyInstallLocation(status);
			console.warn('Unsupported Nuvra install location:', { platform: status.platform, reasonCodes: status.reasonCodes, category });
			reportMessage('Unsupported Nuvra install location', {
				level: 'warning',
				tags: { feature: 'desktop_install_location_guard', platform: String(status.platform) },
				extra: { reason_codes: status.reasonCodes, location_category: category }
			});
			settle(true);
			return false;
		}
	} catch (error) {
		console.error('Failed to check Nuvra install location:', error);
		reportException(error, { tags: { feature: 'desktop_install_location_guard' } });
	}
	settle(false);
	return true;
}
