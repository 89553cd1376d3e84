// What a page load does with the browser recordings earlier pages left in IndexedDB.
//  - A recording of an earlier page of this same tab (a reload) is finished: its stop is
//    declared, what was stored is delivered, then it is deleted.
//  - A recording whose owner claim is live belongs to another open tab: left alone.
//  - A recording whose owner is gone (no live claim): delivered first when its claim still
//    names the client that declared it, deleted without delivery only when that is impossible
//    (no claim left) or the service refuses it for good.
import { OWNER_CLAIM_LIVE_MS, readOwnerClaims, restoreOwnerClaim } from './owner-claims';
import { tabRecordings } from './tab-recordings';
import type { PendingStore } from './store';
import type { BackgroundOutcome } from './delivery.svelte';

export interface StartupDependencies {
	store: PendingStore;
	stopAndDrain(recordingId: string, clientInstanceId: string): Promise<BackgroundOutcome>;
	now?: () => number;
	/** Called as soon as a recording of an earlier page of this tab is found. */
	onOwnRecordingFound?: (recordingId: string) => void;
}

export interface StartupResult {
	/** Recordings of an earlier page of this tab that were found and finished. */
	recovered: string[];
	delivered: string[];
	discarded: string[];
	kept: string[];
}

export async function runBrowserStartup(deps: StartupDependencies): Promise<StartupResult> {
	const result: StartupResult = { recovered: [], delivered: [], discarded: [], kept: [] };
	let ids: string[];
	try {
		ids = await deps.store.listRecordingIds();
	} catch (error) {
		console.error('[audio-v3] startup purge: listRecordings failed:', error);
		return result;
	}
	if (ids.length === 0) return result;
	const claims = readOwnerClaims();
	if (!claims) {
		console.warn('[audio-v3] startup purge skipped: tab liveness claims are unreadable.');
		return result;
	}
	const now = (deps.now ?? Date.now)();
	const claimOf = new Map(claims.map((c) => [c.recordingId, c]));
	for (const id of ids) {
		try {
			const own = tabRecordings.clientOf(id);
			const claim = claimOf.get(id);
			if (own) {
				result.recovered.push(id);
				deps.onOwnRecordingFound?.(id);
				const outcome = await deps.stopAndDrain(id, own);
				if (outcome === 'done') result.delivered.push(id);
				else if (outcome === 'refused') {
					await deps.store.discardRecording(id);
					result.discarded.push(id);
				} else {
					// Tried again on the next load of this tab.
					tabRecordings.remember(id, own);
					if (claim) restoreOwnerClaim(claim);
					result.kept.push(id);
				}
				continue;
			}
			if (claim && now - claim.updatedAt <= OWNER_CLAIM_LIVE_MS) {
				result.kept.push(id);
				continue;
			}
			if (claim) {
				const outcome = await deps.stopAndDrain(id, claim.clientInstanceId);
				if (outcome === 'done') {
					result.delivered.push(id);
					continue;
				}
				if (outcome !== 'refused') {
					restoreOwnerClaim(claim);
					result.kept.push(id);
					continue;
				}
			}
			await deps.store.discardRecording(id);
			result.discarded.push(id);
		} catch (error) {
			console.error(`[audio-v3] startup purge failed for ${id}:`, error);
		}
	}
	return result;
}
