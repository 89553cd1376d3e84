// The first load of a page that fetches what it shows: loading, then ready or failed (the
// page offers to try again with `run`).
export type LoadPhase = 'loading' | 'error' | 'ready';

export class PageLoad {
	phase = $state<LoadPhase>('loading');
	private readonly work: () => Promise<void>;
	private readonly logLine: string;

	/** `work` fetches and keeps what the page shows, throwing when it cannot; `logLine` opens the console entry of a failure. */
	constructor(work: () => Promise<void>, logLine: string) {
		this.work = work;
		this.logLine = logLine;
	}

	readonly run = async (): Promise<void> => {
		this.phase = 'loading';
		try {
			await this.work();
			this.phase = 'ready';
		} catch (error) {
			console.error(this.logLine, error);
			this.phase = 'error';
		}
	};
}
