// The shell's sign-out: one at a time; a failure the user should know about raises the
// alert with "Try again", a sign-out overtaken by another credential change stays silent.

export interface SignOutDeps {
	logoutAndRedirect(): Promise<void>;
	isStaleAuthError(error: unknown): boolean;
	/** Opens the console entry of a failure (default "Sign-out failed:"). */
	logLine?: string;
}

export class SignOutAction {
	running = $state(false);
	failed = $state(false);
	readonly #deps: SignOutDeps;

	constructor(deps: SignOutDeps) {
		this.#deps = deps;
	}

	run = async (): Promise<void> => {
		if (this.running) return;
		this.running = true;
		this.failed = false;
		try {
			await this.#deps.logoutAndRedirect();
		} catch (error) {
			if (!this.#deps.isStaleAuthError(error)) {
				console.error(this.#deps.logLine ?? 'Sign-out failed:', error);
				this.failed = true;
			}
		} finally {
			this.running = false;
		}
	};
}
