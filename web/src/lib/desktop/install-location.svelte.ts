// The install-location check at start-up: its result, and whether update checks may run
// (never while the unsupported-location block is shown).
import { isDesktopHost } from '$lib/env';
import { reportException, reportMessage } from '$lib/reporting';
import { desktopBridge, type InstallLocationStatus } from './bridge';

class InstallLocationCheck {
	#status = $state<InstallLocationStatus | null>(null);
	readonly blocked = $derived(this.#status !== null && this.#status.isSupported === false);
	#settle!: (blocked: boolean) => void;
	/** Resolves once the check has an outcome: true when the location is unsupported. */
	readonly settled: Promise<boolean> = new Promise((resolve) => (this.#settle = resolve));

	get status(): InstallLocationStatus | null {
		return this.#status;
	}

	/** Runs the check once; resolves to whether the app may go on to check for updates. */
	async run(): Promise<boolean> {
		if (!isDesktopHost()) {
			this.#settle(false);
			return false;
		}
		try {
			const status = await desktopBridge.getInstallLocationStatus();
			this.#status = status;
			if (!status.isSupported) {
				const category = desktopBridge.classifyInstallLocation(status);
				console.warn('Unsupported Nuvra install location:', { platform: status.platform, reasonCodes: status.reasonCodes, category });
				reportMessage('Unsupported Nuvra install location', {
					level: 'warning',
					tags: { feature: 'desktop_install_location_guard', platform: String(status.platform) },
					extra: { reason_codes: status.reasonCodes, location_category: category }
				});
				this.#settle(true);
				return false;
			}
		} catch (error) {
			console.error('Failed to check Nuvra install location:', error);
			reportException(error, { tags: { feature: 'desktop_install_location_guard' } });
		}
		this.#settle(false);
		return true;
	}
}

export const installLocation = new InstallLocationCheck();

/** Resolves once the check has an outcome: true when the location is unsupported. */
export const installLocationSettled: Promise<boolean> = installLocation.settled;

/** Runs the check once; resolves to whether the app may go on to check for updates. */
export function runInstallLocationStep(): Promise<boolean> {
	return installLocation.run();
}
