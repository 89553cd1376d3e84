// Account requests other than GET that are queued or running. The account client counts them;
// the API client and the auth store read the count to leave a credential that is about to
// change alone.
let pending = 0;

export function beginAuthMutation(): void {
	pending += 1;
}

export function endAuthMutation(): void {
	pending -= 1;
}

/** True while an account request other than GET is queued or running. */
export function hasPendingAuthMutations(): boolean {
	return pending > 0;
}
