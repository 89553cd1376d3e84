// Service calls of the practice settings and the legal documents.
import { apiClient } from '$lib/api/client';
import type { LegalPreview, LegalStatusData, LocaleSelection } from '$lib/workspace/legal/model';
import type { Country, PracticeContext, PracticeJurisdiction, PracticeProfile, Profession } from './referential';

export interface FieldError {
	field: string;
	message: string;
}

/** The outcome of a save: done with the answer, refused with field errors, or failed. */
export type SaveOutcome<T> = { ok: true; data: T } | { ok: false; fieldErrors: FieldError[]; code?: string };

export interface LegalAcceptance {
	accepted_legal_terms: boolean;
	legal_acceptance_token: string;
	legal_locale_selections: LocaleSelection[];
}

function outcome<T>(answer: { data?: T; error?: unknown }): SaveOutcome<T> {
	if (answer.data !== undefined) return { ok: true, data: answer.data };
	const error = (answer.error ?? {}) as { code?: string; errors?: FieldError[] };
	const fieldErrors = error.code === 'validation_error' && Array.isArray(error.errors) ? error.errors : [];
	return { ok: false, fieldErrors, code: error.code };
}

export const practiceApi = {
	async professions(): Promise<Profession[] | undefined> {
		return (await apiClient.GET('/api/accounts/professions/')).data as Profession[] | undefined;
	},
	async profile(): Promise<PracticeProfile | undefined> {
		return (await apiClient.GET('/api/accounts/practice-profile/')).data;
	},
	async context(): Promise<PracticeContext | undefined> {
		return (await apiClient.GET('/api/accounts/practice-context/')).data as PracticeContext | undefined;
	},
	async countries(): Promise<Country[] | undefined> {
		return (await apiClient.GET('/api/legal/jurisdictions/')).data?.countries;
	},
	async saveProfile(body: PracticeProfile & LegalAcceptance): Promise<SaveOutcome<PracticeProfile>> {
		return outcome(await apiClient.PUT('/api/accounts/practice-profile/', { body }));
	},
	async saveContext(body: PracticeContext & LegalAcceptance): Promise<SaveOutcome<PracticeContext>> {
		return outcome(
			(await apiClient.PUT('/api/accounts/practice-context/', { body: body as never })) as { data?: PracticeContext; error?: unknown }
		);
	},
	async submitSetup(body: Record<string, unknown>): Promise<SaveOutcome<PracticeProfile>> {
		return outcome(await apiClient.POST('/api/accounts/profile-setup/', { body: body as never }));
	},
	/** null when the service gave no usable preview. */
	async preview(jurisdictions: PracticeJurisdiction[], professions: string[], locales: LocaleSelection[]): Promise<LegalPreview | null> {
		const answer = await apiClient.POST('/api/legal/requirements/preview/', {
			body: { practice_jurisdictions: jurisdictions, profession_codes: professions, requested_legal_locales: locales }
		});
		return (answer.data as LegalPreview | undefined) ?? null;
	},
	async review(locales?: LocaleSelection[]): Promise<LegalPreview | null> {
		const answer = await apiClient.POST('/api/legal/review/', { body: locales ? { requested_legal_locales: locales } : {} });
		return (answer.data as LegalPreview | undefined) ?? null;
	},
	async accept(body: LegalAcceptance): Promise<{ is_up_to_date?: boolean } | null> {
		const answer = await apiClient.POST('/api/legal/review/accept/', { body });
		return answer.data ?? null;
	},
	async status(): Promise<LegalStatusData | undefined> {
		return (await apiClient.GET('/api/legal/status/')).data as LegalStatusData | undefined;
	}
};

/** Field errors that concern the legal acceptance itself: the documents must be shown again. */
export const isLegalTokenError = (errors: readonly FieldError[]): boolean =>
	errors.some((e) => e.field === 'legal_acceptance_token' || e.field === 'legal_locale_selections');
