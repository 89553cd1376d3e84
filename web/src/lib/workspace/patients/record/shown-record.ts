// The patient whose record page is on screen, if any. A load that runs again for it (an
// invalidation, a hover over a link to it) starts no early report read: its panel keeps the
// report it holds and would never take one.
let shown: string | null = null;

export const shownRecord = {
	set(uuid: string | null): void {
		shown = uuid;
	},
	is(uuid: string): boolean {
		return shown === uuid;
	}
};
