// Service calls of the referral programme. Each resolves with the service's answer and
// rejects with its error body (or the transport's failure), which `referralErrorMessage` reads.
import { apiClient } from '$lib/api/client';

function need<T>(answer: { data?: T; error?: unknown }): T {
	if (answer.data === undefined) throw answer.error ?? new Error('no answer');
	return answer.data;
}

const pageQuery = (page: number, pageSize: number) => ({ params: { query: { page: String(page), page_size: String(pageSize) } } });

export const referralsApi = {
	status: () => apiClient.GET('/api/billing/referrals/status/').then(need),
	balance: () => apiClient.GET('/api/billing/referrals/balance/').then(need),
	referrals: (page: number, pageSize: number) => apiClient.GET('/api/billing/referrals/', pageQuery(page, pageSize)).then(need),
	credits: (page: number, pageSize: number) => apiClient.GET('/api/billing/referral-credits/', pageQuery(page, pageSize)).then(need),
	attach: (code: string) => apiClient.POST('/api/billing/referrals/attach/', { body: { referral_code: code } }).then(need),
	createCode: () => apiClient.POST('/api/billing/referrals/code/').then(need)
};
