// Service calls about the signed-in account (the allauth flows have their own client in
// allauth.ts). Each answers as the API client does (`data`, `error`, `response`).
import { apiClient } from '$lib/api/client';
import type { Locale } from '$lib/i18n';

export const accountApi = {
	me: () => apiClient.GET('/api/accounts/me/'),
	setLanguage: (language: Locale) => apiClient.PATCH('/api/accounts/me/', { body: { language } }),
	/** The QR code showing an authenticator's set-up link. */
	totpQrCode: (totpUrl: string) => apiClient.POST('/api/accounts/mfa/totp-qrcode/', { body: { totp_url: totpUrl } })
};
