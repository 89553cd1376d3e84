// The referral invitation this tab keeps across sign-up and sign-in (session storage).
export const INVITATION_KEY = 'nuvra_referral_invitation';
export const INVITATION_PRESENTED_KEY = 'nuvra_referral_invitation_presented';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const isInvitationCode = (value: unknown): value is string => typeof value === 'string' && UUID.test(value);

const storage = (): Storage => window.sessionStorage;

export const referralInvitationStorage = {
	/** Keeps a valid code as it was written; false for any other text or when storage fails. */
	store(code: string): boolean {
		if (!isInvitationCode(code)) return false;
		try {
			storage().setItem(INVITATION_KEY, code);
			storage().removeItem(INVITATION_PRESENTED_KEY);
			return true;
		} catch {
			return false;
		}
	},

	/** The kept code while it is still valid. */
	read(): string | null {
		try {
			const code = storage().getItem(INVITATION_KEY);
			return isInvitationCode(code) ? code : null;
		} catch {
			return null;
		}
	},

	/** A valid code is stored and has not been presented after sign-in yet; false when storage fails. */
	hasUnpresentedInvitation(): boolean {
		try {
			const code = storage().getItem(INVITATION_KEY);
			return isInvitationCode(code) && storage().getItem(INVITATION_PRESENTED_KEY) !== code;
		} catch {
			return false;
		}
	},

	markPresented(): void {
		try {
			const code = storage().getItem(INVITATION_KEY);
			if (code !== null) storage().setItem(INVITATION_PRESENTED_KEY, code);
		} catch {
			console.warn('Referral invitation navigation storage unavailable.');
		}
	},

	clear(): void {
		try {
			storage().removeItem(INVITATION_KEY);
			storage().removeItem(INVITATION_PRESENTED_KEY);
		} catch {
			console.warn('Referral invitation storage unavailable.');
		}
	}
};
