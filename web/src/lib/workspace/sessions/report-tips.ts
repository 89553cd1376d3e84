// The report progress panel's illustrative steps and its tips: which ones apply to the
// session, how "next" moves, and how long a tip stays before the next one slides in.
import { m } from '$lib/i18n';

export type ReportStepKey = 'receiving_audio' | 'transcribing' | 'anonymizing' | 'securing' | 'generating';

export interface ReportStep {
	key: ReportStepKey;
	title: string;
	text: string;
}

export const REPORT_STEP_MS = 10_000;
export const REPORT_SLOW_AFTER_MS = 120_000;

export function reportSteps(hasRecordings: boolean): ReportStep[] {
	const steps: ReportStep[] = [];
	if (hasRecordings)
		steps.push(
			{ key: 'receiving_audio', title: m.report_step_receiving_audio(), text: m.report_step_receiving_audio_text() },
			{ key: 'transcribing', title: m.report_step_transcribing(), text: m.report_step_transcribing_text() }
		);
	steps.push(
		{ key: 'anonymizing', title: m.report_step_anonymizing(), text: m.report_step_anonymizing_text() },
		{ key: 'securing', title: m.report_step_securing(), text: m.report_step_securing_text() },
		{ key: 'generating', title: m.report_step_generating(), text: m.report_step_generating_text() }
	);
	return steps;
}

/** The step shown after `elapsedMs`: the steps cycle as an illustration, one every 10 s. */
export function currentStepIndex(elapsedMs: number, stepCount: number): number {
	if (stepCount <= 0) return 0;
	return Math.floor(Math.max(0, elapsedMs) / REPORT_STEP_MS) % stepCount;
}

export function reportTips(session: { capturePending: boolean; hasNotes: boolean; hasRecordings: boolean }): string[] {
	return [
		m.report_tip_edit(),
		...(session.capturePending ? [] : [m.report_tip_continue()]),
		...(session.hasNotes && session.hasRecordings ? [m.report_tip_notes()] : []),
		...(session.hasRecordings ? [m.report_tip_captures()] : []),
		m.report_tip_time(),
		m.report_tip_recommend(),
		m.report_tip_week(),
		m.report_tip_hour(),
		m.report_tip_review(),
		m.report_tip_hosting(),
		m.report_tip_gdpr()
	];
}

/** A random step of 1 to count − 1 places, so the tip always changes (`random` in [0, 1)). */
export function nextTipIndex(current: number, count: number, random: () => number = Math.random): number {
	if (count <= 1) return 0;
	const step = 1 + Math.floor(random() * (count - 1));
	return (current + step) % count;
}

/** How long a tip stays: 300 ms a word plus 1.5 s, at least 7 s. */
export function tipDwellMs(tip: string): number {
	const words = tip.split(/\s+/).filter(Boolean).length;
	return Math.max(7_000, words * 300 + 1_500);
}
