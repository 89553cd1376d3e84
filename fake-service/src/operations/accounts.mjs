// The account records of the JSON API: /api/accounts/access/, /api/accounts/me/ and the
// session-activity report.
import { json } from '../http_util.mjs';
import { signedIn } from './json_api.mjs';
import { accountProfile } from './workspace.mjs';
import { dictationProfile, patchDictationProfile } from '../dictation.mjs';

const accountView = (service, user) => ({ id: user.id, email: user.email, language: user.language, ...accountProfile(service, user), ...dictationProfile(user) });

export const operations = {
  getAccountAccess: signedIn((ctx, user) =>
    json(200, { account_kind: user.account_kind, operator_access: user.operator_access, language: user.language })),

  getAccount: signedIn((ctx, user) => json(200, accountView(ctx.service, user))),

  patchAccount: signedIn((ctx, user) => {
    if (ctx.json.language !== undefined) user.language = ctx.json.language;
    patchDictationProfile(user, ctx.json);
    return json(200, accountView(ctx.service, user));
  }),

  reportSessionActivity: signedIn((ctx, user, session) => {
    ctx.service.accounts.activity.push({ userId: user.id, client: session.client, at: Date.now() });
    return { status: 204, headers: {} };
  }),
};
