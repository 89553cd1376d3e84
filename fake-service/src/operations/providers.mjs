// Google accounts in the account API: sign-in and connection with an ID token (app flavour,
// checked against the fake identity provider's key), the sign-up a Google account without
// a verified address must finish, and the connected accounts with disconnection.
import { createHash, randomBytes } from 'node:crypto';
import { json } from '../http_util.mjs';
import {
  authError,
  authenticated,
  EMAIL,
  GOOGLE_PROVIDER,
  op,
  signedIn,
  signedInOp,
  unauthenticated,
  reauthenticationRequired,
  isRecent,
  userView,
} from './allauth.mjs';

const accountView = (account) => ({ uid: account.uid, display: account.email, provider: GOOGLE_PROVIDER });
const googleAccounts = (user) => (user.googleAccounts ??= []);

function userWithGoogle(accounts, uid) {
  for (const user of accounts.users.values()) if (googleAccounts(user).some((a) => a.uid === uid)) return user;
  return undefined;
}

// A pending sign-in waits for the second factor, as with a password.
function signInWithGoogle(ctx, session, user, uid) {
  const { accounts } = ctx.service;
  if (session) accounts.closeSession(session.id);
  const next = accounts.openSession(ctx.client);
  next.userId = user.id;
  if (user.totp) {
    next.pending = 'mfa_authenticate';
    next.methods.push({ method: 'socialaccount', at: Date.now() / 1000, provider: 'google', uid });
    return unauthenticated(ctx, next);
  }
  return signedIn(ctx, next, user, 'socialaccount', { provider: 'google', uid });
}

export const operations = {
  providerToken: op((ctx, session) => {
    const { accounts, authConfig, idp } = ctx.service;
    const { provider, process = 'login', token } = ctx.json;
    if (provider !== 'google' || !authConfig.googleClientId)
      return authError(400, 'google_not_available', 'This provider is not available.', 'provider');
    if (token.client_id !== authConfig.googleClientId)
      return authError(400, 'invalid_token', 'The token is not for this application.', 'token');
    const claims = idp.verify(token.id_token, authConfig.googleClientId);
    if (!claims) return authError(400, 'invalid_token', 'The token is invalid.', 'token');
    const owner = userWithGoogle(accounts, claims.sub);

    if (process === 'connect') {
      const user = accounts.userOf(session);
      if (!user) return unauthenticated(ctx, session?.pending ? session : null);
      if (!isRecent(session)) return authError(403, 'recent_authentication_required', 'Please sign in again before connecting an account.');
      if (owner && owner.id !== user.id)
        return authError(400, 'google_account_already_connected', 'This Google account is connected to another Nuvra account.', 'token');
      if (!owner) googleAccounts(user).push({ uid: claims.sub, email: claims.email });
      return authenticated(ctx, session, user);
    }

    if (owner) return signInWithGoogle(ctx, session, owner, claims.sub);
    if (accounts.byEmail(claims.email)) return authError(400, 'email_taken', 'An account already exists with this email address.', 'token');
    if (claims.email_verified === true) {
      const user = accounts.createUser({ email: claims.email, password: null, verified: true, first_name: claims.name ?? '' });
      googleAccounts(user).push({ uid: claims.sub, email: claims.email });
      return signInWithGoogle(ctx, session, user, claims.sub);
    }
    // No verified address: the user confirms one on the sign-up page.
    if (session) accounts.closeSession(session.id);
    const next = accounts.openSession(ctx.client);
    next.pending = 'provider_signup';
    next.providerSignup = { uid: claims.sub, email: claims.email, name: claims.name ?? '' };
    return unauthenticated(ctx, next);
  }),

  getProviderSignup: op((ctx, session) => {
    if (session?.pending !== 'provider_signup') return authError(409, 'no_pending_flow', 'There is no sign-up waiting.');
    const { uid, email } = session.providerSignup;
    return json(200, {
      status: 200,
      data: {
        email: [{ email, primary: true, verified: false }],
        account: { uid, display: email, provider: GOOGLE_PROVIDER },
        user: { id: null, display: email, email, username: null, has_usable_password: false },
      },
    });
  }),

  providerSignup: op((ctx, session) => {
    if (session?.pending !== 'provider_signup') return authError(409, 'no_pending_flow', 'There is no sign-up waiting.');
    const { accounts } = ctx.service;
    const email = ctx.json.email;
    if (!EMAIL.test(email)) return authError(400, 'invalid', 'Enter a valid email address.', 'email');
    if (accounts.byEmail(email)) return authError(400, 'email_taken', 'A user is already registered with this email address.', 'email');
    const user = accounts.createUser({ email, password: null, verified: false, first_name: session.providerSignup.name });
    googleAccounts(user).push({ uid: session.providerSignup.uid, email: session.providerSignup.email });
    delete session.providerSignup;
    session.userId = user.id;
    session.pending = 'verify_email';
    accounts.mail('verify_email', user);
    return unauthenticated(ctx, session);
  }),

  // ?reauthenticate=true: the page proves a recent sign-in before it connects an account.
  listProviderAccounts: signedInOp((ctx, session, user) => {
    if (ctx.query.get('reauthenticate') === 'true' && !isRecent(session)) return reauthenticationRequired(ctx, session, user);
    return json(200, { status: 200, data: googleAccounts(user).map(accountView) });
  }),

  // The last way to sign in stays: without a usable password the only Google account cannot go.
  disconnectProviderAccount: signedInOp(
    (ctx, session, user) => {
      const { provider, account } = ctx.json;
      const list = googleAccounts(user);
      const index = provider === 'google' ? list.findIndex((a) => a.uid === account) : -1;
      if (index < 0) return authError(400, 'account_not_found', 'No such connected account.', 'account');
      if (!userView(user).has_usable_password && list.length === 1)
        return authError(400, 'disconnect_last', 'Your account has no password set up.', 'account');
      list.splice(index, 1);
      return json(200, { status: 200, data: list.map(accountView) });
    },
    { sensitive: true },
  ),
};

// ---- the browser flavour's provider redirect ----
// The page leaves by a form POST to …/auth/provider/redirect; the service sends the browser
// to the provider and takes the answer at /accounts/google/login/callback/, then sends it
// back to the page's callback_url (with ?error=<code> when the sign-in failed).
const BROWSER_CALLBACK = '/accounts/google/login/callback/';
const redirectTo = (location, setCookies = []) => ({
  status: 302,
  text: '',
  headers: { location, 'cache-control': 'no-store', ...(setCookies.length ? { 'set-cookie': setCookies } : {}) },
});
const pendingRedirects = new Map(); // state -> { callbackUrl, process, verifier, nonce, at }

function withError(callbackUrl, code) {
  const url = new URL(callbackUrl);
  url.searchParams.set('error', code);
  return url.toString();
}

export function handleProviderRedirect(service, { method, path, query, body, cookies, selfOrigin }) {
  if (method === 'POST' && path === '/_allauth/browser/v1/auth/provider/redirect') {
    const form = new URLSearchParams(body.toString('utf8'));
    if (!cookies.csrftoken || form.get('csrfmiddlewaretoken') !== cookies.csrftoken)
      return json(403, { status: 403, errors: [{ code: 'csrf_failed', message: 'CSRF verification failed.' }] });
    let callback;
    try {
      callback = new URL(form.get('callback_url') ?? '');
    } catch {
      return json(400, { status: 400, errors: [{ code: 'invalid', message: 'callback_url is not a URL.', param: 'callback_url' }] });
    }
    // Back to this service's own pages only.
    if (callback.origin !== selfOrigin)
      return json(400, { status: 400, errors: [{ code: 'invalid', message: 'callback_url is not allowed.', param: 'callback_url' }] });
    if (form.get('provider') !== 'google' || !service.authConfig.googleClientId)
      return redirectTo(withError(callback.toString(), 'google_not_available'));
    const state = randomBytes(16).toString('base64url');
    const verifier = randomBytes(32).toString('base64url');
    const nonce = randomBytes(16).toString('base64url');
    pendingRedirects.set(state, {
      callbackUrl: callback.toString(),
      process: form.get('process') === 'connect' ? 'connect' : 'login',
      verifier,
      nonce,
      at: Date.now(),
    });
    const authorize = new URL(`${service.idp.issuer}/authorize`);
    for (const [k, v] of Object.entries({
      response_type: 'code',
      client_id: service.authConfig.googleClientId,
      redirect_uri: `${selfOrigin}${BROWSER_CALLBACK}`,
      scope: 'openid email',
      state,
      nonce,
      code_challenge: createHash('sha256').update(verifier).digest('base64url'),
      code_challenge_method: 'S256',
    }))
      authorize.searchParams.set(k, v);
    return redirectTo(authorize.toString());
  }
  if (method === 'GET' && path === BROWSER_CALLBACK) {
    const pending = pendingRedirects.get(query.get('state') ?? '');
    pendingRedirects.delete(query.get('state') ?? '');
    if (!pending || Date.now() - pending.at > 10 * 60 * 1000) return { status: 400, text: 'Unknown or expired sign-in.', headers: {} };
    if (query.get('error') || !query.get('code'))
      return redirectTo(withError(pending.callbackUrl, query.get('error') === 'access_denied' ? 'cancelled' : 'failed'));
    const exchanged = service.idp.token(
      new URLSearchParams({
        grant_type: 'authorization_code',
        code: query.get('code'),
        redirect_uri: `${selfOrigin}${BROWSER_CALLBACK}`,
        code_verifier: pending.verifier,
        client_id: service.authConfig.googleClientId,
        client_secret: service.idp.clientSecret || 'browser-flavour',
      }),
      service.authConfig.googleClientId,
    );
    if (exchanged.status !== 200) return redirectTo(withError(pending.callbackUrl, 'failed'));
    // The same rules as the app flavour's ID token, on the browser session.
    const ctx = {
      service,
      method: 'POST',
      client: 'browser',
      cookies,
      headers: { 'x-csrftoken': cookies.csrftoken },
      query: new URLSearchParams(),
      setCookies: [],
      json: {
        provider: 'google',
        process: pending.process,
        token: { client_id: service.authConfig.googleClientId, id_token: exchanged.json.id_token },
      },
    };
    const answer = operations.providerToken(ctx);
    const code = answer.json?.errors?.[0]?.code;
    return redirectTo(code ? withError(pending.callbackUrl, code) : pending.callbackUrl, ctx.setCookies);
  }
  return null;
}
