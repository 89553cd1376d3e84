// The account API (/_allauth/{client}/v1/…) in both flavours. The app flavour names its
// session with X-Session-Token and hands the token out in meta.session_token; the browser
// flavour uses the sessionid cookie and wants X-CSRFToken (equal to the csrftoken cookie)
// on every write. Answers use the envelope {status, data, meta, errors}.
import { randomBytes } from 'node:crypto';
import { json } from '../http_util.mjs';

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const MIN_PASSWORD = 8;

const authError = (status, code, message, param) =>
  json(status, { status, errors: [param ? { code, message, param } : { code, message }] });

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
  return { id: user.id, display, email: user.email, username: null, has_usable_password: true };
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
  if (session?.pending) flows.push({ id: session.pending, is_pending: true, ...(session.pending === 'mfa_authenticate' ? { types: ['totp'] } : {}) });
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
  return reply ?? handler(ctx, session);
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
      ? [{ id: 'google', name: 'Google', flows: ['provider_redirect', 'provider_token'], ...(ctx.client === 'app' ? { client_id: google } : {}) }]
      : [];
    if (ctx.client === 'browser' && !ctx.cookies.csrftoken) ctx.setCookies.push(`csrftoken=${randomBytes(24).toString('hex')}; Path=/; Secure; SameSite=Lax`);
    return json(200, {
      status: 200,
      data: {
        account: { login_methods: ['email'], is_open_for_signup: true, email_verification_by_code_enabled: true, login_by_code_enabled: false, password_reset_by_code_enabled: true },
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
    if (!user || user.password !== password) {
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
    if (ctx.service.accounts.byEmail(email)) return authError(400, 'email_taken', 'A user is already registered with this email address.', 'email');
    if (password.length < MIN_PASSWORD) return authError(400, 'password_too_short', `This password is too short. It must contain at least ${MIN_PASSWORD} characters.`, 'password');
    const user = ctx.service.accounts.createUser({ email, password });
    const next = freshSession(ctx, session);
    next.userId = user.id;
    next.pending = 'verify_email';
    ctx.service.accounts.mail('verify_email', user);
    return unauthenticated(ctx, next);
  }),

  mfaAuthenticate: op((ctx, session) => {
    if (!session || session.pending !== 'mfa_authenticate') return authError(409, 'no_pending_flow', 'There is no sign-in waiting for a code.');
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
    if (!session || session.pending !== 'verify_email') return authError(409, 'no_pending_flow', 'There is no e-mail address waiting for verification.');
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
    if (!session || session.pending !== 'verify_email') return authError(409, 'no_pending_flow', 'There is no e-mail address waiting for verification.');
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
    if (ctx.json.password.length < MIN_PASSWORD) return authError(400, 'password_too_short', `This password is too short. It must contain at least ${MIN_PASSWORD} characters.`, 'password');
    ctx.service.accounts.takeKey('password_reset', ctx.json.key);
    user.password = ctx.json.password;
    // Every session of the user ends with the old password.
    for (const s of [...ctx.service.accounts.sessions.values()]) if (s.userId === user.id) ctx.service.accounts.closeSession(s.id);
    return unauthenticated(ctx, session && ctx.service.accounts.session(session.id) ? session : null);
  }),
};
