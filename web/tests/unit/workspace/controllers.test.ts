import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Patient } from '$lib/workspace/patients/patient-body';
import { PatientRecordController } from '$lib/workspace/patients/record-controller.svelte';
import { PatientFinder } from '$lib/workspace/sessions/patient-finder.svelte';
import { SessionV3Controller, sessionShouldPoll, type SessionV3Detail } from '$lib/workspace/sessions/session-v3-controller.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const patient = (uuid: string, status: string): Patient => ({
	uuid,
	first_name: 'A',
	last_name: 'B',
	date_of_birth: null,
	sex: '',
	email: '',
	phone_number: '',
	city: '',
	address: '',
	misc: '',
	is_demo: false,
	manual_notes: '',
	record_update_status: status,
	summary: null,
	follow_up_items: [],
	last_session_at: null
});

describe(PatientRecordController, () => {
	function setup(initial: Patient, answers: Array<Patient | null>) {
		let current = initial;
		const fetchPatient = vi.fn(async (uuid: string) => ({ data: answers.length ? answers.shift() : patient(uuid, 'up_to_date') }));
		const onError = vi.fn();
		const controller = new PatientRecordController({ getCurrent: () => current, adopt: (p) => (current = p), fetchPatient, onError });
		return { controller, fetchPatient, onError, current: () => current, switchTo: (p: Patient) => (current = p) };
	}

	it('polls every 2 s while updating, every 15 s while waiting, and stops when up to date', async () => {
		const t = setup(patient('p', 'updating'), [patient('p', 'updating'), patient('p', 'waiting_for_report'), patient('p', 'up_to_date')]);
		await vi.advanceTimersByTimeAsync(10_000);
		expect(t.fetchPatient).not.toHaveBeenCalled(); // off until startPolling
		t.controller.startPolling();
		await vi.advanceTimersByTimeAsync(2_000);
		expect(t.fetchPatient).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(2_000);
		expect(t.fetchPatient).toHaveBeenCalledTimes(2);
		expect(t.current().record_update_status).toBe('waiting_for_report');
		await vi.advanceTimersByTimeAsync(14_000);
		expect(t.fetchPatient).toHaveBeenCalledTimes(2);
		await vi.advanceTimersByTimeAsync(1_000);
		expect(t.fetchPatient).toHaveBeenCalledTimes(3);
		await vi.advanceTimersByTimeAsync(120_000);
		expect(t.fetchPatient).toHaveBeenCalledTimes(3);
		t.controller.destroy();
	});

	it('shares one request per patient and refuses an answer for another patient', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const t = setup(patient('p', 'up_to_date'), [patient('q', 'up_to_date')]);
		const a = t.controller.refresh({ throwOnError: true });
		const b = t.controller.refresh();
		await expect(a).rejects.toThrow('Patient detail refresh returned an unexpected patient.');
		await b;
		expect(t.fetchPatient).toHaveBeenCalledTimes(1);
		expect(t.onError).toHaveBeenCalledTimes(1);
		expect(t.current().uuid).toBe('p');
		const c = setup(patient('p', 'up_to_date'), [null]);
		await expect(c.controller.refresh({ throwOnError: true })).rejects.toThrow('Patient detail refresh failed.');
		expect(errors).toHaveBeenCalledWith('[patients] detail refresh failed:', expect.any(Error));
		errors.mockRestore();
	});

	it('a late answer for the previous patient is not adopted', async () => {
		let release!: (v: { data: Patient }) => void;
		let current = patient('p', 'up_to_date');
		const controller = new PatientRecordController({
			getCurrent: () => current,
			adopt: (x) => (current = x),
			fetchPatient: () => new Promise((r) => (release = r))
		});
		const pending = controller.refresh();
		current = patient('q', 'up_to_date');
		release({ data: { ...patient('p', 'updating'), first_name: 'Late' } });
		await pending;
		expect(current.uuid).toBe('q');
		expect(controller.lastRefreshedAtMs).toBeNull();
	});

	it('refreshIfStale: another patient, a running refresh, or 30 s since the last start', async () => {
		const t = setup(patient('p', 'up_to_date'), []);
		await t.controller.refreshIfStale();
		expect(t.fetchPatient).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(29_000);
		await t.controller.refreshIfStale();
		expect(t.fetchPatient).toHaveBeenCalledTimes(1);
		t.switchTo(patient('q', 'up_to_date'));
		await t.controller.refreshIfStale();
		expect(t.fetchPatient).toHaveBeenCalledTimes(2);
		await vi.advanceTimersByTimeAsync(30_000);
		await t.controller.refreshIfStale();
		expect(t.fetchPatient).toHaveBeenCalledTimes(3);
	});
});

const detail = (fields: Partial<SessionV3Detail>): SessionV3Detail => ({
	uuid: 's',
	title: 'T',
	title_source: 'user',
	created_at: '2026-01-01T00:00:00Z',
	is_demo: false,
	patient: null,
	notes: { content: '' },
	report: null,
	report_status: 'ready',
	can_generate_report: false,
	report_inputs_changed: false,
	report_auto_generation_delay_seconds: null,
	recordings: [],
	...fields
});

describe('session controller', () => {
	it.each([
		['a running capture', { recordings: [{ uuid: 'r', status: 'recording' }] }, true],
		['an interrupted capture', { recordings: [{ uuid: 'r', status: 'interrupted' }] }, true],
		['a finished capture', { recordings: [{ uuid: 'r', status: 'completed' }] }, false],
		['a report in preparation', { report_status: 'processing' as const }, true],
		['waiting for transcription', { report_status: 'awaiting_transcription' as const }, true],
		['no report yet, one may be generated', { report_status: 'none' as const, can_generate_report: true }, true],
		['no report and nothing to make it from', { report_status: 'none' as const, can_generate_report: false }, false],
		['a ready report', {}, false]
	])('should poll with %s: %s', (_name, fields, expected) => {
		expect(sessionShouldPoll(detail(fields))).toBe(expected);
	});

	it('polls every 1.5 s while in progress, 15 s while one may be generated, and stops with the report', async () => {
		const answers = [
			detail({ report_status: 'processing' }),
			detail({ report_status: 'none', can_generate_report: true }),
			detail({ report_status: 'ready' })
		];
		const fetchSession = vi.fn(async () => ({ data: answers.shift() ?? detail({}) }));
		const controller = new SessionV3Controller(detail({ report_status: 'processing' }), { fetchSession });
		await vi.advanceTimersByTimeAsync(1_500);
		expect(fetchSession).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(1_500);
		expect(fetchSession).toHaveBeenCalledTimes(2);
		await vi.advanceTimersByTimeAsync(14_000);
		expect(fetchSession).toHaveBeenCalledTimes(2);
		await vi.advanceTimersByTimeAsync(1_000);
		expect(fetchSession).toHaveBeenCalledTimes(3);
		expect(controller.current.report_status).toBe('ready');
		await vi.advanceTimersByTimeAsync(60_000);
		expect(fetchSession).toHaveBeenCalledTimes(3);
		controller.destroy();
	});
});

describe('PatientFinder', () => {
	it('one request for "Dup" after typing "Du" then "Dup" within 250 ms, and the latest answer wins', async () => {
		const seen: string[] = [];
		const resolvers: Array<(v: { data: { results: never[]; count: number; next: null; previous: null } }) => void> = [];
		const finder = new PatientFinder(({ search }) => {
			seen.push(search);
			return new Promise((r) => resolvers.push(r));
		});
		finder.setSearch('Du');
		await vi.advanceTimersByTimeAsync(100);
		finder.setSearch('Dup');
		await vi.advanceTimersByTimeAsync(249);
		expect(seen).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(seen).toEqual(['Dup']);
		finder.goToPage(2);
		expect(seen).toEqual(['Dup', 'Dup']);
		// The older request answers last: it is dropped.
		resolvers[1]({ data: { results: [], count: 13, next: null, previous: null } });
		await vi.advanceTimersByTimeAsync(0);
		resolvers[0]({ data: { results: [], count: 99, next: null, previous: null } });
		await vi.advanceTimersByTimeAsync(0);
		expect(finder.totalCount).toBe(13);
		expect(finder.totalPages).toBe(3);
		expect(finder.loading).toBe(false);
	});

	it('keeps the list on an error answer and cancelPending drops the timer', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const fetch = vi.fn().mockResolvedValue({ error: { code: 'x' } });
		const finder = new PatientFinder(fetch);
		finder.setSearch('A');
		finder.cancelPending();
		await vi.advanceTimersByTimeAsync(1_000);
		expect(fetch).not.toHaveBeenCalled();
		finder.reset();
		await vi.advanceTimersByTimeAsync(0);
		expect(errors).toHaveBeenCalledWith('PatientFinder : échec API du chargement des patients', { code: 'x' });
		expect(finder.patients).toEqual([]);
		errors.mockRestore();
	});
});
