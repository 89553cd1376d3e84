// The referral invitation this tab keeps across sign-up and sign-in (session storage).
export const INVITATION_KEY = 'nuvra_referral_invitation';
export const INVITATION_PRESENTED_KEY = 'nuvra_referral_invitation_presented';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const isInvitationCode = (value: unknown): value is string => typeof value === 'string' && UUID.test(value);

export const referralInvitationStorage = {
	/** A valid code is stored and has not been presented after sign-in yet; false when storage fails. */
	hasUnpresentedInvitation(): boolean {
		try {
			const code = window.sessionStorage.getItem(INVITATION_KEY);
			return isInvitationCode(code) && window.sessionStorage.getItem(INVITATION_PRESENTED_KEY) !== code;
		} catch {
			return false;
		}
	}
};
