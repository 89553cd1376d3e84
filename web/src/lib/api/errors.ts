// The service's error body as callers read it, and small helpers over it.
export interface ApiErrorBody {
	code?: string;
	message?: string;
	errors?: { field: string; message: string }[];
}

const body = (value: unknown): ApiErrorBody => (value !== null && typeof value === 'object' ? (value as ApiErrorBody) : {});

function fieldErrors(value?: unknown): Map<string, string[]> {
	const map = new Map<string, string[]>();
	const list = body(value).errors;
	if (!Array.isArray(list)) return map;
	for (const entry of list) {
		if (!entry || typeof entry.field !== 'string') continue;
		const messages = map.get(entry.field) ?? [];
		messages.push(String(entry.message ?? ''));
		map.set(entry.field, messages);
	}
	return map;
}

const hasCode = (code: string) => (value?: unknown) => body(value).code === code;

export const apiErrorHelpers = Object.freeze({
	fieldErrors,
	joinFieldErrors: (errors: Map<string, string[]>, field: string): string => (errors.get(field) ?? []).join(' '),
	isValidationError: hasCode('validation_error'),
	isConflictError: hasCode('conflict'),
	isSessionMissingPatientError: hasCode('session_validation_missing_patient'),
	isSessionMissingContentError: hasCode('session_validation_missing_content'),
	isSessionActiveRecordingError: hasCode('session_validation_active_recording')
});
