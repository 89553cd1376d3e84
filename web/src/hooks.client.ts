import type { HandleClientError } from '@sveltejs/kit';
import { env } from '$env/dynamic/public';
import { handleRouteError, initReporting } from '$lib/reporting';

// Before the router starts, so the first navigation's failures are reported too.
initReporting(env);

export const handleError: HandleClientError = ({ error, status }) => {
	handleRouteError(error, status);
};
