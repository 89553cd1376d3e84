// A session read started ahead of the panel that shows it (by the page's load, so that it runs
// while the page is put in place), handed over once: to the first load of that session only. A
// later load of it (a retry, the card selected again, a refresh) reads anew.
export class EarlyRead<T> {
	#uuid: string;
	#answer: Promise<T> | null;

	constructor(uuid: string, answer: Promise<T>) {
		this.#uuid = uuid;
		this.#answer = answer;
		// Its failure surfaces where it is taken; if never taken, it must not go unhandled.
		answer.catch(() => undefined);
	}

	/** The read started for `uuid`, the first time it is asked for; otherwise null. */
	take(uuid: string): Promise<T> | null {
		if (uuid !== this.#uuid || !this.#answer) return null;
		const answer = this.#answer;
		this.#answer = null;
		return answer;
	}
}
