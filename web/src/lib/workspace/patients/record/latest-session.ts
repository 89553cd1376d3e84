// The side sheet's "latest session": the newest one that is not the session being viewed.

export function latestOtherSession<T extends { uuid: string }>(newestFirst: readonly T[], currentSessionUuid: string): T | null {
	return newestFirst.find((s) => s.uuid !== currentSessionUuid) ?? null;
}
