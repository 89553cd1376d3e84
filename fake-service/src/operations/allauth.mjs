// The account API (/_allauth/{client}/v1/…) in both flavours. The app flavour names its
// session with X-Session-Token and hands the token out in meta.session_token; the browser
// flavour uses the sessionid cookie and wants X-CSRFToken (equal to the csrftoken cookie)
// on every write. Answers use the envelope {status, data, meta, errors}.
import { randomBytes } from 'node:crypto';
import { json } from '../http_util.mjs';
import { requestLanguage } from '../language.mjs';
import { matchingStep, newRecoveryCodes, newSecret, totpUrl } from '../totp.mjs';

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const MIN_PASSWORD = 8;

const authError = (status, code, message, param) =>
  json(status, { status, errors: [param ? { code, message, param } : { code, message }] });

// The account API's error texts in French, for requests that ask for French.
const FRENCH = new Map([
  ['CSRF verification failed.', 'La vérification CSRF a échoué.'],
  ['Too many attempts. Please wait before trying again.', 'Trop de tentatives. Veuillez patienter avant de réessayer.'],
  ['You are already signed in.', 'Vous êtes déjà connecté.'],
  ['Enter a valid email address.', 'Saisissez une adresse e-mail valide.'],
  ['The email address and/or password you specified are not correct.', 'L’adresse e-mail et/ou le mot de passe indiqués sont incorrects.'],
  ['A user is already registered with this email address.', 'Un utilisateur est déjà inscrit avec cette adresse e-mail.'],
  [
    `This password is too short. It must contain at least ${MIN_PASSWORD} characters.`,
    `Ce mot de passe est trop court. Il doit contenir au minimum ${MIN_PASSWORD} caractères.`,
  ],
  ['There is no sign-in waiting for a code.', 'Aucune connexion n’attend de code.'],
  ['Incorrect code.', 'Code incorrect.'],
  ['There is no e-mail address waiting for verification.', 'Aucune adresse e-mail n’attend de vérification.'],
  ['Invalid or expired code.', 'Code invalide ou expiré.'],
  ['The password reset token was invalid.', 'Le jeton de réinitialisation du mot de passe n’est pas valide.'],
  ['Incorrect password.', 'Mot de passe incorrect.'],
  ['Please type your current password.', 'Veuillez saisir votre mot de passe actuel.'],
  ['An authenticator is already active.', 'Une application d’authentification est déjà active.'],
  ['No authenticator is active.', 'Aucune application d’authentification n’est active.'],
  ['Recovery codes need an active authenticator.', 'Les codes de récupération nécessitent une application d’authentification active.'],
]);

/** An account API answer in the request's language: its error texts in French when asked. */
export function inRequestLanguage(reply, language) {
  if (language !== 'fr' || !Array.isArray(reply?.json?.errors)) return reply;
  return {
    ...reply,
    json: { ...reply.json, errors: reply.json.errors.map((e) => ({ ...e, message: FRENCH.get(e.message) ?? e.message })) },
  };
}

export const GOOGLE_PROVIDER = { id: 'google', name: 'Google', flows: ['provider_redirect', 'provider_token'] };

function baseFlows(ctx) {
  const flows = [{ id: 'login' }, { id: 'signup' }];
  const google = ctx.service.authConfig.googleClientId;
  if (google) {
    flows.push({ id: 'provider_redirect', providers: ['google'] });
    flows.push({ id: 'provider_token', providers: ['google'] });
  }
  return flows;
}

function userView(user) {
  const display = [user.first_name, user.last_name].filter(Boolean).join(' ') || user.email;
  return {
    id: user.id,
    display,
    email: user.email,
    username: null,
    has_usable_password: typeof user.password === 'string' && user.password !== '',
  };
}

function withSession(ctx, session, meta) {
  if (ctx.client === 'app') return { ...meta, session_token: session.id };
  ctx.setCookies.push(`sessionid=${session.id}; Path=/; HttpOnly; Secure; SameSite=Lax`);
  return meta;
}

function authenticated(ctx, session, user) {
  return json(200, {
    status: 200,
    data: { user: userView(user), methods: session.methods },
    meta: withSession(ctx, session, { is_authenticated: true }),
  });
}

// 401: signed out, or signed in only part way (a pending flow).
function unauthenticated(ctx, session = null) {
  const flows = baseFlows(ctx);
  if (session?.pending)
    flows.push({
      id: session.pending,
      is_pending: true,
      ...(session.pending === 'mfa_authenticate' ? { types: ['totp'] } : {}),
      ...(session.pending === 'provider_signup' ? { provider: GOOGLE_PROVIDER } : {}),
    });
  const meta = session ? withSession(ctx, session, { is_authenticated: false }) : { is_authenticated: false };
  return json(401, { status: 401, data: { flows }, meta });
}

// 410 (app): the session the token named does not exist (any more).
const gone = (ctx) => json(410, { status: 410, data: { flows: baseFlows(ctx) }, meta: { is_authenticated: null } });

function signedIn(ctx, session, user, method, detail = { email: user.email }) {
  session.userId = user.id;
  session.pending = null;
  session.methods.push({ method, at: Date.now() / 1000, ...detail });
  return authenticated(ctx, session, user);
}

// The session a request names, or an answer that ends it here (unknown token, CSRF).
function prepare(ctx) {
  const { accounts } = ctx.service;
  if (ctx.client === 'app') {
    const presented = ctx.headers['x-session-token'];
    if (presented === undefined) return {};
    const session = accounts.session(presented);
    if (!session || session.client !== 'app') return { reply: gone(ctx) };
    return { session };
  }
  if (!ctx.cookies.csrftoken) ctx.setCookies.push(`csrftoken=${randomBytes(24).toString('hex')}; Path=/; Secure; SameSite=Lax`);
  if (ctx.method !== 'GET' && ctx.method !== 'HEAD') {
    const expected = ctx.cookies.csrftoken;
    if (!expected || ctx.headers['x-csrftoken'] !== expected) return { reply: authError(403, 'csrf_failed', 'CSRF verification failed.') };
  }
  const session = accounts.session(ctx.cookies.sessionid);
  return { session: session?.client === 'browser' ? session : undefined };
}

// Wraps a handler with the flavour's session rules.
const op = (handler) => (ctx) => {
  const { reply, session } = prepare(ctx);
  return inRequestLanguage(reply ?? handler(ctx, session), requestLanguage(ctx.headers));
};

// Wrong codes are limited per session, as the account library's rate limits do: after
// MAX_CODE_ATTEMPTS the session gets 429 until it starts again.
const MAX_CODE_ATTEMPTS = 5;
function tooManyAttempts(session) {
  if ((session.failedCodes ?? 0) < MAX_CODE_ATTEMPTS) return null;
  return authError(429, 'too_many_attempts', 'Too many attempts. Please wait before trying again.');
}

// A signed-in or pending session already exists: the account library answers 409.
function conflictIfSignedIn(ctx, session) {
  if (ctx.service.accounts.userOf(session)) return authError(409, 'already_authenticated', 'You are already signed in.');
  return null;
}

function freshSession(ctx, session) {
  if (session) ctx.service.accounts.closeSession(session.id);
  return ctx.service.accounts.openSession(ctx.client);
}

export const operations = {
  getAuthConfig: (ctx) => {
    const google = ctx.service.authConfig.googleClientId;
    const providers = google
      ? [
          {
            id: 'google',
            name: 'Google',
            flows: ['provider_redirect', 'provider_token'],
            ...(ctx.client === 'app' ? { client_id: google } : {}),
          },
        ]
      : [];
    if (ctx.client === 'browser' && !ctx.cookies.csrftoken)
      ctx.setCookies.push(`csrftoken=${randomBytes(24).toString('hex')}; Path=/; Secure; SameSite=Lax`);
    return json(200, {
      status: 200,
      data: {
        account: {
          login_methods: ['email'],
          is_open_for_signup: true,
          email_verification_by_code_enabled: true,
          login_by_code_enabled: false,
          password_reset_by_code_enabled: true,
        },
        socialaccount: { providers },
        mfa: { supported_types: ['totp', 'recovery_codes'] },
        usersessions: { track_activity: false },
      },
    });
  },

  getAuthSession: op((ctx, session) => {
    const user = ctx.service.accounts.userOf(session);
    return user ? authenticated(ctx, session, user) : unauthenticated(ctx, session?.pending ? session : null);
  }),

  deleteAuthSession: op((ctx, session) => {
    if (session) {
      ctx.service.accounts.closeSession(session.id);
      ctx.service.onSignOut?.(session);
    }
    if (ctx.client === 'browser') ctx.setCookies.push('sessionid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax');
    return unauthenticated(ctx);
  }),

  login: op((ctx, session) => {
    const conflict = conflictIfSignedIn(ctx, session);
    if (conflict) return conflict;
    const { email, password } = ctx.json;
    if (!EMAIL.test(email)) return authError(400, 'invalid', 'Enter a valid email address.', 'email');
    const user = ctx.service.accounts.byEmail(email);
    if (!user || typeof user.password !== 'string' || user.password !== password) {
      return authError(400, 'email_password_mismatch', 'The email address and/or password you specified are not correct.', 'password');
    }
    const next = freshSession(ctx, session);
    next.userId = user.id;
    if (!user.verified) {
      next.pending = 'verify_email';
      ctx.service.accounts.mail('verify_email', user);
      return unauthenticated(ctx, next);
    }
    if (user.totp) {
      next.pending = 'mfa_authenticate';
      return unauthenticated(ctx, next);
    }
    return signedIn(ctx, next, user, 'password');
  }),

  signup: op((ctx, session) => {
    const conflict = conflictIfSignedIn(ctx, session);
    if (conflict) return conflict;
    const { email, password } = ctx.json;
    if (!EMAIL.test(email)) return authError(400, 'invalid', 'Enter a valid email address.', 'email');
    if (ctx.service.accounts.byEmail(email))
      return authError(400, 'email_taken', 'A user is already registered with this email address.', 'email');
    if (password.length < MIN_PASSWORD)
      return authError(
        400,
        'password_too_short',
        `This password is too short. It must contain at least ${MIN_PASSWORD} characters.`,
        'password',
      );
    // The account speaks the language it was created in.
    const user = ctx.service.accounts.createUser({ email, password, language: requestLanguage(ctx.headers) });
    const next = freshSession(ctx, session);
    next.userId = user.id;
    next.pending = 'verify_email';
    ctx.service.accounts.mail('verify_email', user);
    return unauthenticated(ctx, next);
  }),

  mfaAuthenticate: op((ctx, session) => {
    if (!session || session.pending !== 'mfa_authenticate')
      return authError(409, 'no_pending_flow', 'There is no sign-in waiting for a code.');
    const user = ctx.service.accounts.users.get(session.userId);
    const limited = tooManyAttempts(session);
    if (limited) return limited;
    const factor = user && ctx.service.accounts.useSecondFactor(user, ctx.json.code);
    if (!factor) {
      session.failedCodes = (session.failedCodes ?? 0) + 1;
      return authError(400, 'incorrect_code', 'Incorrect code.', 'code');
    }
    session.failedCodes = 0;
    return signedIn(ctx, session, user, 'mfa', { type: factor });
  }),

  // By code, as the sign-up's session waits for it: without that pending session there is
  // nothing to verify (409); wrong codes count towards the session's limit.
  verifyEmail: op((ctx, session) => {
    if (!session || session.pending !== 'verify_email')
      return authError(409, 'no_pending_flow', 'There is no e-mail address waiting for verification.');
    const limited = tooManyAttempts(session);
    if (limited) return limited;
    const user = ctx.service.accounts.takeKey('verify_email', ctx.json.key);
    if (!user || user.id !== session.userId) {
      session.failedCodes = (session.failedCodes ?? 0) + 1;
      return authError(400, 'invalid_or_expired_key', 'Invalid or expired code.', 'key');
    }
    session.failedCodes = 0;
    user.verified = true;
    if (user.totp) {
      session.pending = 'mfa_authenticate';
      return unauthenticated(ctx, session);
    }
    return signedIn(ctx, session, user, 'password');
  }),

  resendEmailVerification: op((ctx, session) => {
    if (!session || session.pending !== 'verify_email')
      return authError(409, 'no_pending_flow', 'There is no e-mail address waiting for verification.');
    ctx.service.accounts.mail('verify_email', ctx.service.accounts.users.get(session.userId));
    return json(200, { status: 200 });
  }),

  requestPasswordReset: op((ctx) => {
    if (!EMAIL.test(ctx.json.email)) return authError(400, 'invalid', 'Enter a valid email address.', 'email');
    const user = ctx.service.accounts.byEmail(ctx.json.email);
    if (user) ctx.service.accounts.mail('password_reset', user);
    return json(200, { status: 200 });
  }),

  getPasswordReset: op((ctx) => {
    const user = ctx.service.accounts.takeKey('password_reset', ctx.headers['x-password-reset-key'], { consume: false });
    if (!user) return authError(400, 'invalid_password_reset', 'The password reset token was invalid.', 'key');
    return json(200, { status: 200, data: { user: userView(user) } });
  }),

  resetPassword: op((ctx, session) => {
    const user = ctx.service.accounts.takeKey('password_reset', ctx.json.key, { consume: false });
    if (!user) return authError(400, 'invalid_password_reset', 'The password reset token was invalid.', 'key');
    if (ctx.json.password.length < MIN_PASSWORD)
      return authError(
        400,
        'password_too_short',
        `This password is too short. It must contain at least ${MIN_PASSWORD} characters.`,
        'password',
      );
    ctx.service.accounts.takeKey('password_reset', ctx.json.key);
    user.password = ctx.json.password;
    // Every session of the user ends with the old password.
    for (const s of [...ctx.service.accounts.sessions.values()]) if (s.userId === user.id) ctx.service.accounts.closeSession(s.id);
    return unauthenticated(ctx, session && ctx.service.accounts.session(session.id) ? session : null);
  }),
};

// ---- reauthentication and the account's own settings ----

// Sensitive actions want a sign-in or a confirmation of the last RECENT_MS.
const RECENT_MS = 5 * 60 * 1000;
const isRecent = (session) => session.methods.some((m) => Date.now() - m.at * 1000 < RECENT_MS);

// 401 with the user still signed in: confirm with a password, or with a code when the
// account has an authenticator.
function reauthenticationRequired(ctx, session, user) {
  const flows = [{ id: 'reauthenticate' }];
  if (user.totp) flows.push({ id: 'mfa_reauthenticate' });
  return json(401, {
    status: 401,
    data: { user: userView(user), methods: session.methods, flows },
    meta: withSession(ctx, session, { is_authenticated: true }),
  });
}

// Wraps a handler that needs a signed-in user; sensitive ones also a recent confirmation.
const signedInOp = (handler, { sensitive = false } = {}) =>
  op((ctx, session) => {
    const user = ctx.service.accounts.userOf(session);
    if (!user) return unauthenticated(ctx, session?.pending ? session : null);
    if (sensitive && !isRecent(session)) return reauthenticationRequired(ctx, session, user);
    return handler(ctx, session, user);
  });

const totpView = (factor) => ({ type: 'totp', created_at: factor.createdAt, last_used_at: null });
const recoveryView = (factor) => ({
  type: 'recovery_codes',
  created_at: factor.createdAt,
  total_code_count: factor.recoveryCodes.length + factor.usedRecoveryCodes.length,
  unused_code_count: factor.recoveryCodes.length,
  unused_codes: [...factor.recoveryCodes],
});

Object.assign(operations, {
  reauthenticate: signedInOp((ctx, session, user) => {
    if (ctx.json.password !== user.password) return authError(400, 'incorrect_password', 'Incorrect password.', 'password');
    session.methods.push({ method: 'password', at: Date.now() / 1000, reauthenticated: true });
    return authenticated(ctx, session, user);
  }),

  mfaReauthenticate: signedInOp((ctx, session, user) => {
    const limited = tooManyAttempts(session);
    if (limited) return limited;
    const factor = ctx.service.accounts.useSecondFactor(user, ctx.json.code);
    if (!factor) {
      session.failedCodes = (session.failedCodes ?? 0) + 1;
      return authError(400, 'incorrect_code', 'Incorrect code.', 'code');
    }
    session.failedCodes = 0;
    session.methods.push({ method: 'mfa', at: Date.now() / 1000, type: factor, reauthenticated: true });
    return authenticated(ctx, session, user);
  }),

  changePassword: signedInOp(
    (ctx, session, user) => {
      const { current_password: current, new_password: next } = ctx.json;
      if (current !== user.password)
        return authError(400, 'enter_current_password', 'Please type your current password.', 'current_password');
      if (next.length < MIN_PASSWORD)
        return authError(
          400,
          'password_too_short',
          `This password is too short. It must contain at least ${MIN_PASSWORD} characters.`,
          'new_password',
        );
      user.password = next;
      // The other sessions end with the old password; this one stays.
      for (const s of [...ctx.service.accounts.sessions.values()])
        if (s.userId === user.id && s.id !== session.id) ctx.service.accounts.closeSession(s.id);
      return authenticated(ctx, session, user);
    },
    { sensitive: true },
  ),

  getTotpAuthenticator: signedInOp((ctx, session, user) => {
    if (user.totp) return json(200, { status: 200, data: totpView(user.totp) });
    session.pendingTotpSecret ??= newSecret();
    return json(404, {
      status: 404,
      meta: { secret: session.pendingTotpSecret, totp_url: totpUrl(session.pendingTotpSecret, user.email) },
    });
  }),

  activateTotpAuthenticator: signedInOp(
    (ctx, session, user) => {
      if (user.totp) return authError(409, 'already_active', 'An authenticator is already active.');
      const secret = session.pendingTotpSecret;
      if (!secret || matchingStep(secret, String(ctx.json.code ?? '').trim()) === null)
        return authError(400, 'incorrect_code', 'Incorrect code.', 'code');
      ctx.service.accounts.enrolTotp(user, secret);
      user.totp.lastStep = matchingStep(secret, String(ctx.json.code).trim());
      delete session.pendingTotpSecret;
      return json(200, { status: 200, data: totpView(user.totp) });
    },
    { sensitive: true },
  ),

  deactivateTotpAuthenticator: signedInOp(
    (ctx, session, user) => {
      if (!user.totp) return authError(404, 'not_found', 'No authenticator is active.');
      user.totp = null;
      return json(200, { status: 200 });
    },
    { sensitive: true },
  ),

  getRecoveryCodes: signedInOp(
    (ctx, session, user) => {
      if (!user.totp) return authError(404, 'not_found', 'No authenticator is active.');
      return json(200, { status: 200, data: recoveryView(user.totp) });
    },
    { sensitive: true },
  ),

  regenerateRecoveryCodes: signedInOp(
    (ctx, session, user) => {
      if (!user.totp) return authError(400, 'no_authenticator', 'Recovery codes need an active authenticator.');
      user.totp.recoveryCodes = newRecoveryCodes();
      user.totp.usedRecoveryCodes = [];
      return json(200, { status: 200, data: recoveryView(user.totp) });
    },
    { sensitive: true },
  ),
});

// For the modules that add flows of their own (providers.mjs).
export { authError, authenticated, unauthenticated, signedIn, reauthenticationRequired, isRecent, op, signedInOp, userView, EMAIL };
