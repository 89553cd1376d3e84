// @vitest-environment node
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OWNER_CLAIM_PREFIX, ownerClaims, readLiveRecordingIds } from '$lib/recording/v3/browser/owner-claims';
import { TAB_RECORDING_PREFIX } from '$lib/recording/v3/browser/tab-recordings';
import { runBrowserStartup } from '$lib/recording/v3/browser/startup';
import { createIndexedDbRecordingStore } from '$lib/recording/v3/browser/store';
import { WavSegmenter } from '$lib/recording/v3/browser/wav-segmenter';
import { MemoryStorage } from './browser-fakes';

const NOW = 1_800_000_000_000;
let local: MemoryStorage;
let session: MemoryStorage;

beforeEach(() => {
	local = new MemoryStorage();
	session = new MemoryStorage();
	vi.stubGlobal('localStorage', local);
	vi.stubGlobal('sessionStorage', session);
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const claim = (id: string, ageMs: number, client = `client-of-${id}`) =>
	local.setItem(OWNER_CLAIM_PREFIX + id, JSON.stringify({ recordingId: id, clientInstanceId: client, updatedAt: NOW - ageMs }));

describe('owner claims', () => {
	it('are written at once and every 2 s, read as live for 3 minutes, and removed at the end', () => {
		vi.useFakeTimers({ now: NOW });
		ownerClaims.begin('rec-a', 'client-1');
		expect(JSON.parse(local.getItem(OWNER_CLAIM_PREFIX + 'rec-a')!)).toEqual({
			recordingId: 'rec-a',
			clientInstanceId: 'client-1',
			updatedAt: NOW
		});
		expect(session.getItem(TAB_RECORDING_PREFIX + 'rec-a')).toBe('client-1');
		vi.advanceTimersByTime(2_000);
		expect(JSON.parse(local.getItem(OWNER_CLAIM_PREFIX + 'rec-a')!).updatedAt).toBe(NOW + 2_000);
		claim('rec-b', 180_000);
		claim('rec-c', 180_001);
		local.setItem('unrelated', '{');
		expect([...readLiveRecordingIds(NOW)!].sort()).toEqual(['rec-a', 'rec-b']);
		ownerClaims.end('rec-a');
		expect(local.getItem(OWNER_CLAIM_PREFIX + 'rec-a')).toBeNull();
		expect(session.getItem(TAB_RECORDING_PREFIX + 'rec-a')).toBeNull();
		vi.advanceTimersByTime(10_000);
		expect(local.getItem(OWNER_CLAIM_PREFIX + 'rec-a')).toBeNull();
	});

	it('one value that is not JSON makes the whole read unavailable; wrong shapes are skipped', () => {
		claim('rec-a', 0);
		local.setItem(OWNER_CLAIM_PREFIX + 'rec-b', JSON.stringify({ recordingId: 'rec-b', updatedAt: 'now' }));
		expect([...readLiveRecordingIds(NOW)!]).toEqual(['rec-a']);
		local.setItem(OWNER_CLAIM_PREFIX + 'rec-c', 'not json');
		expect(readLiveRecordingIds(NOW)).toBeNull();
	});
});

describe('start-up purge and recovery', () => {
	async function storeWith(ids: string[]) {
		const store = createIndexedDbRecordingStore(() => new IDBFactory());
		for (const id of ids) {
			await store.createRecording(id, NOW - 600_000);
			await store.appendSegment(id, new WavSegmenter().flush() ?? { index: 0, wav: new Uint8Array(44), sampleCount: 0, durationMs: 0 });
		}
		return store;
	}

	it.each([
		{
			name: 'a tab closed 4 minutes ago: delivered first (its claim names its client), then gone',
			setup: () => claim('rec', 240_000),
			drain: 'done',
			drained: [['rec', 'client-of-rec']],
			left: [] as string[]
		},
		{ name: 'a tab closed 2 minutes ago: still live, kept', setup: () => claim('rec', 120_000), drain: 'done', drained: [], left: ['rec'] },
		{ name: 'no claim at all: deleted as before', setup: () => {}, drain: 'done', drained: [], left: [] },
		{
			name: 'a stale claim whose delivery fails: kept, claim put back',
			setup: () => claim('rec', 240_000),
			drain: 'failed',
			drained: [['rec', 'client-of-rec']],
			left: ['rec']
		},
		{
			name: 'a stale claim the service refuses for good: deleted',
			setup: () => claim('rec', 240_000),
			drain: 'refused',
			drained: [['rec', 'client-of-rec']],
			left: []
		},
		{
			name: 'this tab, before its reload: finished with the client that declared it, though its claim is live',
			setup: () => {
				claim('rec', 1_000, 'old-page');
				session.setItem(TAB_RECORDING_PREFIX + 'rec', 'old-page');
			},
			drain: 'done',
			drained: [['rec', 'old-page']],
			left: []
		},
		{
			name: 'an unreadable claim skips the whole purge',
			setup: () => local.setItem(OWNER_CLAIM_PREFIX + 'x', '{'),
			drain: 'done',
			drained: [],
			left: ['rec']
		}
	])('$name', async ({ setup, drain, drained, left }) => {
		const store = await storeWith(['rec']);
		setup();
		const calls: string[][] = [];
		const own = vi.fn();
		await runBrowserStartup({
			store,
			now: () => NOW,
			onOwnRecordingFound: own,
			stopAndDrain: async (id, client) => {
				calls.push([id, client]);
				// A real drain ends the claim whatever happens.
				local.removeItem(OWNER_CLAIM_PREFIX + id);
				if (drain === 'done') await store.discardRecording(id);
				return drain as 'done' | 'failed' | 'refused';
			}
		});
		expect(calls).toEqual(drained);
		expect(await store.listRecordingIds()).toEqual(left);
		if (drain === 'failed') expect(local.getItem(OWNER_CLAIM_PREFIX + 'rec')).not.toBeNull();
		expect(own).toHaveBeenCalledTimes(session.length > 0 || drained.some(([, c]) => c === 'old-page') ? 1 : 0);
	});

	it('one recording that cannot be deleted does not stop the others', async () => {
		const store = await storeWith(['a', 'b']);
		const discard = store.discardRecording;
		store.discardRecording = async (id) => (id === 'a' ? Promise.reject(new Error('locked')) : discard(id));
		const result = await runBrowserStartup({ store, now: () => NOW, stopAndDrain: async () => 'done' });
		expect(result.discarded).toEqual(['b']);
		expect(await store.listRecordingIds()).toEqual(['a']);
	});
});
