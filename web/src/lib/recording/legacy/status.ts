// What the service's recording statuses mean to the pages.
export const ACTIVE_RECORDING_STATUSES = Object.freeze(['starting', 'recording', 'stop_requested']);
export const STOPPING_RECORDING_STATUSES = Object.freeze([
	'stop_requested',
	'stopping',
	'recovery_pending',
	'processing',
	'partial_finalizing'
]);
export const PROCESSING_RECORDING_STATUSES = Object.freeze(['processing', 'done', 'done_partial']);

const hasStatus = (statuses: readonly string[]) => (status: string | null | undefined) =>
	typeof status === 'string' && statuses.includes(status);
export const isActiveRecordingStatus = hasStatus(ACTIVE_RECORDING_STATUSES);
export const isStoppingRecordingStatus = hasStatus(STOPPING_RECORDING_STATUSES);
export const isProcessingRecordingStatus = hasStatus(PROCESSING_RECORDING_STATUSES);
export const hasActiveRecording = (list: readonly { status?: string | null }[]) => list.some((r) => isActiveRecordingStatus(r.status));
export const hasStoppingRecording = (list: readonly { status?: string | null }[]) => list.some((r) => isStoppingRecordingStatus(r.status));
export const hasProcessingRecording = (list: readonly { status?: string | null }[]) =>
	list.some((r) => isProcessingRecordingStatus(r.status));
export const isRecordingLeaseEnding = (recording: { lease_state?: string | null } | null | undefined) =>
	recording?.lease_state === 'expiring' || recording?.lease_state === 'expired';
