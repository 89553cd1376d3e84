// What the workspace's route loads share: the page number rule and the failure of a load.
import { error, redirect } from '@sveltejs/kit';
import { pageFromUrl, withoutPage } from './paging';

/** The page the address asks for; an invalid `page` ends the load with a 307 to the address without it. */
export function requirePage(url: URL): number {
	const page = pageFromUrl(url);
	if (page === null) redirect(307, withoutPage(url));
	return page;
}

/** Ends the load with the answer's status and message, or the fallback text. */
export function failLoad(answer: { error?: unknown; response?: Response }, fallback: string, statusWithoutAnswer = 500): never {
	const body = answer.error && typeof answer.error === 'object' ? (answer.error as { message?: unknown }) : {};
	const message = typeof body.message === 'string' && body.message ? body.message : fallback;
	error(answer.response?.status && answer.response.status >= 400 ? answer.response.status : statusWithoutAnswer, message);
}
