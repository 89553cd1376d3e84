// The account records of the JSON API: /api/accounts/access/, /api/accounts/me/ and the
// session-activity report.
import QRCode from 'qrcode';
import { error, json } from '../http_util.mjs';
import { signedIn } from './json_api.mjs';
import { accountProfile } from './workspace.mjs';
import { dictationProfile, patchDictationProfile } from '../dictation.mjs';

const accountView = (service, user) => ({
  id: user.id,
  email: user.email,
  language: user.language,
  ...accountProfile(service, user),
  ...dictationProfile(user),
});

export const operations = {
  getAccountAccess: signedIn((ctx, user) =>
    json(200, { account_kind: user.account_kind, operator_access: user.operator_access, language: user.language }),
  ),

  getAccount: signedIn((ctx, user) => json(200, accountView(ctx.service, user))),

  patchAccount: signedIn((ctx, user) => {
    if (ctx.json.language !== undefined) user.language = ctx.json.language;
    patchDictationProfile(user, ctx.json);
    return json(200, accountView(ctx.service, user));
  }),

  // The QR image of an authenticator's otpauth:// address, drawn as SVG (a data URI).
  createTotpQrCode: signedIn((ctx) => {
    const url = ctx.json.totp_url;
    if (!/^otpauth:\/\/totp\//.test(url)) return error(400, 'validation_error', 'totp_url must be an otpauth://totp/ address.');
    return json(200, { qr_data_uri: qrSvgDataUri(url) });
  }),

  reportSessionActivity: signedIn((ctx, user, session) => {
    ctx.service.accounts.activity.push({ userId: user.id, client: session.client, at: Date.now() });
    return { status: 204, headers: {} };
  }),
};

function qrSvgDataUri(text) {
  const { size, data } = QRCode.create(text, { errorCorrectionLevel: 'M' }).modules;
  const quiet = 4;
  let path = '';
  for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) if (data[y * size + x]) path += `M${x + quiet} ${y + quiet}h1v1h-1z`;
  const side = size + 2 * quiet;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${side} ${side}" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"/><path d="${path}" fill="#000"/></svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
}
