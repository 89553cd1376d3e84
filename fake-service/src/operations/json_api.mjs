// What every JSON API operation (/api/…) shares: who is calling (the app's X-Session-Token,
// or the browser's session cookie with X-CSRFToken on writes) and the desktop version gate.
import { error, json } from '../http_util.mjs';

const OPEN_BEFORE_SETUP = new Set([
  'getAccountAccess',
  'reportSessionActivity',
  'listProfessions',
  'listLegalJurisdictions',
  'previewLegalRequirements',
  'submitProfileSetup',
  'createTotpQrCode',
]);

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;

export function compareVersions(a, b) {
  const pa = a.split('.').map(BigInt);
  const pb = b.split('.').map(BigInt);
  for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

function upgradeRequired(ctx, current) {
  const policy = ctx.service.versionPolicy;
  return json(426, {
    code: 'desktop_upgrade_required',
    message: 'This version of Nuvra is no longer supported. Please update.',
    current_version: current,
    min_supported_version: policy.min_supported_version,
    download_page_url: policy.download_page_url,
    request_id: ctx.requestId,
  });
}

// The signed-in user of a request, or the answer that refuses it.
function caller(ctx) {
  const { accounts } = ctx.service;
  const token = ctx.headers['x-session-token'];
  if (token !== undefined) {
    const session = accounts.session(token);
    const user = session?.client === 'app' ? accounts.userOf(session) : undefined;
    if (!user) return { reply: error(401, 'not_authenticated', 'Authentication credentials were not provided or are no longer valid.') };
    return { user, session };
  }
  const session = accounts.session(ctx.cookies.sessionid);
  const user = session?.client === 'browser' ? accounts.userOf(session) : undefined;
  if (!user) return { reply: error(401, 'not_authenticated', 'Authentication credentials were not provided.') };
  if (ctx.method !== 'GET' && ctx.method !== 'HEAD') {
    const expected = ctx.cookies.csrftoken;
    if (!expected || ctx.headers['x-csrftoken'] !== expected)
      return { reply: error(403, 'csrf_failed', 'CSRF Failed: CSRF token missing or incorrect.') };
  }
  return { user, session };
}

// Wraps a handler(ctx, user, session) of an operation that needs a signed-in user.
export const signedIn = (handler) => (ctx) => {
  const version = ctx.headers['x-desktop-version'];
  if (
    version !== undefined &&
    VERSION.test(version) &&
    VERSION.test(ctx.service.versionPolicy.min_supported_version) &&
    compareVersions(version, ctx.service.versionPolicy.min_supported_version) < 0
  ) {
    return upgradeRequired(ctx, version);
  }
  const { reply, user, session } = caller(ctx);
  if (reply) return reply;
  // An account that has not set its profile up reaches only what the setup itself needs.
  if (user.needs_profile_setup && !OPEN_BEFORE_SETUP.has(ctx.operationId))
    return error(403, 'profile_setup_required', 'Set your profile up first.');
  return handler(ctx, user, session);
};
