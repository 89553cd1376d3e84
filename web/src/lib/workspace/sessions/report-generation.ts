// What the session page says and does about the session's report: whether and why it can be
// generated now, the generate button's label, the regeneration warning, and the outcome of a
// generate request (the 409 rule) and of a delete request.
import { apiErrorHelpers } from '$lib/api/errors';
import { m } from '$lib/i18n';
import { isReportInProgress, type SessionV3Detail } from './session-v3-controller.svelte';

export type ReportAvailability = 'auto-generation' | 'add-content' | 'in-progress' | 'up-to-date' | 'nothing-usable' | 'none';

type AvailabilityInput = Pick<SessionV3Detail, 'can_generate_report' | 'report_status'>;

export function reportAvailability(session: AvailabilityInput): ReportAvailability {
	if (session.can_generate_report) return session.report_status === 'none' ? 'auto-generation' : 'none';
	if (isReportInProgress(session as SessionV3Detail)) return 'in-progress';
	switch (session.report_status) {
		case 'none':
			return 'add-content';
		case 'ready':
			return 'up-to-date';
		case 'failed':
			return 'nothing-usable';
		default:
			return 'none';
	}
}

/** Minutes of the service's own generation delay, at least one (an unknown delay reads as one). */
export function autoGenerationMinutes(delaySeconds: number | null | undefined): number {
	const seconds = typeof delaySeconds === 'number' && Number.isFinite(delaySeconds) ? delaySeconds : 0;
	return Math.max(1, Math.round(seconds / 60));
}

export function availabilityText(availability: ReportAvailability, delaySeconds: number | null | undefined): string | null {
	switch (availability) {
		case 'auto-generation':
			return m.session_report_auto_generation({ minutes: autoGenerationMinutes(delaySeconds) });
		case 'add-content':
			return m.session_report_add_content();
		case 'in-progress':
			return m.session_report_in_progress();
		case 'up-to-date':
			return m.session_report_up_to_date();
		case 'nothing-usable':
			return m.session_report_nothing_usable();
		default:
			return null;
	}
}

export function generateButtonLabel(session: Pick<SessionV3Detail, 'report_status' | 'report'>): string {
	if (session.report_status === 'failed') return m.session_report_retry();
	return session.report ? m.session_report_regenerate() : m.session_report_generate();
}

/** The regeneration warning: stronger when any section was edited by hand. */
export function regenerateDescription(report: SessionV3Detail['report']): string {
	const custom = Boolean(
		report && (report.concise_summary_is_custom || report.detailed_summary_is_custom || report.next_session_topics_is_custom)
	);
	return custom ? m.session_regenerate_custom() : m.session_regenerate_plain();
}

export const REPORT_GENERATE_TOAST_ID = 'report-generate';

export type GenerateOutcome =
	| { kind: 'started'; session: SessionV3Detail }
	| { kind: 'up-to-date' }
	| { kind: 'failed' }
	| { kind: 'unreachable' };

/** Sorts the answer of POST generate-report: data, a 409, another failure, or a thrown request. */
export async function requestGeneration(
	post: () => Promise<{ data?: SessionV3Detail | null; response?: Response }>
): Promise<GenerateOutcome> {
	try {
		const answer = await post();
		if (answer.data) return { kind: 'started', session: answer.data };
		if (answer.response?.status === 409) return { kind: 'up-to-date' };
		return { kind: 'failed' };
	} catch (error) {
		console.error('Report generation request failed:', error);
		return { kind: 'unreachable' };
	}
}

export type DeleteOutcome = 'deleted' | 'conflict' | 'failed';

/** Sorts the answer of DELETE session: the service's "conflict" code means a capture is still active. */
export async function requestDeletion(del: () => Promise<{ error?: unknown; response?: Response }>): Promise<DeleteOutcome> {
	try {
		const answer = await del();
		if (answer.response?.ok) return 'deleted';
		return apiErrorHelpers.isConflictError(answer.error) ? 'conflict' : 'failed';
	} catch (error) {
		console.error('Session delete request failed:', error);
		return 'failed';
	}
}
