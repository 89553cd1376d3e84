// Tells the page's other tabs which browser recordings are alive: each running recording
// refreshes a claim in local storage every 2 s; a claim older than 3 minutes is dead.
import { tabRecordings } from './tab-recordings';

export const OWNER_CLAIM_PREFIX = 'nuvra.audio-v3.recording-owner.';
export const OWNER_CLAIM_REFRESH_MS = 2_000;
export const OWNER_CLAIM_LIVE_MS = 180_000;

export interface OwnerClaim {
	recordingId: string;
	clientInstanceId: string;
	updatedAt: number;
}

const storage = (): Storage | null => {
	try {
		return globalThis.localStorage ?? null;
	} catch {
		return null;
	}
};

const timers = new Map<string, ReturnType<typeof setInterval>>();

function write(recordingId: string, clientInstanceId: string) {
	try {
		const value: OwnerClaim = { recordingId, clientInstanceId, updatedAt: Date.now() };
		storage()?.setItem(OWNER_CLAIM_PREFIX + recordingId, JSON.stringify(value));
	} catch (error) {
		console.error('[audio-v3] recording owner claim write failed:', error);
	}
}

/** Every well-formed claim, live or not; null when the claims cannot be read. */
export function readOwnerClaims(): OwnerClaim[] | null {
	const store = storage();
	if (!store) return null;
	try {
		const claims: OwnerClaim[] = [];
		for (let i = 0; i < store.length; i++) {
			const key = store.key(i);
			if (!key?.startsWith(OWNER_CLAIM_PREFIX)) continue;
			const value = JSON.parse(store.getItem(key) ?? 'null') as Partial<OwnerClaim> | null;
			if (
				value &&
				typeof value.recordingId === 'string' &&
				typeof value.clientInstanceId === 'string' &&
				typeof value.updatedAt === 'number'
			)
				claims.push({ recordingId: value.recordingId, clientInstanceId: value.clientInstanceId, updatedAt: value.updatedAt });
		}
		return claims;
	} catch (error) {
		console.error('[audio-v3] browser recording liveness read failed:', error);
		return null;
	}
}

/** The ids of recordings whose claim was refreshed in the last 3 minutes; null when unreadable. */
export function readLiveRecordingIds(now = Date.now()): Set<string> | null {
	const claims = readOwnerClaims();
	if (!claims) return null;
	return new Set(claims.filter((c) => now - c.updatedAt <= OWNER_CLAIM_LIVE_MS).map((c) => c.recordingId));
}

/** Puts a claim back as it was (a delivery that failed keeps its recording for a later load). */
export function restoreOwnerClaim(claim: OwnerClaim): void {
	try {
		storage()?.setItem(OWNER_CLAIM_PREFIX + claim.recordingId, JSON.stringify(claim));
	} catch (error) {
		console.error('[audio-v3] recording owner claim write failed:', error);
	}
}

export const ownerClaims = {
	begin(recordingId: string, clientInstanceId: string): void {
		ownerClaims.end(recordingId);
		write(recordingId, clientInstanceId);
		tabRecordings.remember(recordingId, clientInstanceId);
		timers.set(
			recordingId,
			setInterval(() => write(recordingId, clientInstanceId), OWNER_CLAIM_REFRESH_MS)
		);
	},
	end(recordingId: string): void {
		const timer = timers.get(recordingId);
		if (timer !== undefined) clearInterval(timer);
		timers.delete(recordingId);
		tabRecordings.forget(recordingId);
		try {
			storage()?.removeItem(OWNER_CLAIM_PREFIX + recordingId);
		} catch (error) {
			console.error('[audio-v3] recording owner claim removal failed:', error);
		}
	}
};
