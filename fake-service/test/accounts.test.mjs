import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { ApiDescription } from '../src/openapi.mjs';
import { start } from './helpers.mjs';
import { base32Encode, matchingStep, totp } from '../src/totp.mjs';

let s;
before(async () => {
  s = await start();
});
after(async () => {
  await s.close();
});
beforeEach(async () => {
  await s.control('POST', 'reset');
});

const APP = '/_allauth/app/v1';
const BROWSER = '/_allauth/browser/v1';
const jsonHeaders = { accept: 'application/json', 'content-type': 'application/json' };
const app = (method, path, json, token, extra = {}) =>
  s.request(method, `${APP}${path}`, { json, headers: { ...jsonHeaders, ...(token ? { 'x-session-token': token } : {}), ...extra } });
const apiCall = (method, path, token, { json, headers = {} } = {}) =>
  s.request(method, path, {
    json,
    headers: { ...jsonHeaders, 'x-desktop-version': '0.5.2', ...(token ? { 'x-session-token': token } : {}), ...headers },
  });

async function demoToken() {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  const r = await app('POST', '/auth/login', demo);
  assert.equal(r.status, 200);
  return r.json.meta.session_token;
}

test('the demo account signs in with the app flavour and its token opens the JSON API', async () => {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  assert.match(demo.password, /^[a-z2-9]{4}(-[a-z2-9]{4}){3}$/);
  const token = await demoToken();
  const session = await app('GET', '/auth/session', undefined, token);
  assert.equal(session.status, 200);
  assert.equal(session.json.data.user.email, demo.email);
  assert.equal(session.json.meta.is_authenticated, true);
  const access = await apiCall('GET', '/api/accounts/access/', token);
  assert.deepEqual(access.json, { account_kind: 'clinician', operator_access: [], language: 'en' });
  assert.match(access.headers['x-request-id'], /^[0-9a-f-]{36}$/);
  const patched = await apiCall('PATCH', '/api/accounts/me/', token, { json: { language: 'fr' } });
  assert.equal(patched.json.language, 'fr');
  assert.equal((await apiCall('POST', '/api/accounts/session-activity/', token)).status, 204);
  assert.equal((await s.control('GET', 'accounts/activity')).json.activity.length, 1);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('sign-out is confirmed by 401, the token then names no session (410) and the JSON API refuses it', async () => {
  const token = await demoToken();
  const out = await app('DELETE', '/auth/session', undefined, token);
  assert.equal(out.status, 401);
  assert.equal(out.json.meta.is_authenticated, false);
  assert.ok(out.json.data.flows.every((f) => !f.is_pending));
  const again = await app('GET', '/auth/session', undefined, token);
  assert.equal(again.status, 410);
  assert.equal(again.json.meta.is_authenticated, null);
  assert.equal((await apiCall('GET', '/api/accounts/me/', token)).status, 401);
  // The native upload paths refuse the token too.
  assert.equal((await s.service('GET', '/api/v3/recordings/r1/segments/status/', undefined, token)).status, 401);
});

test('the JSON API and the account API refuse what the service refuses', async () => {
  const token = await demoToken();
  const cases = [
    // [what, method, path, options, status, code]
    ['unknown API path', 'GET', '/api/nothing/', { token }, 404, 'not_found'],
    ['wrong method', 'PUT', '/api/accounts/me/', { token, json: { language: 'fr' } }, 405, 'method_not_allowed'],
    ['no token', 'GET', '/api/accounts/me/', {}, 401, 'not_authenticated'],
    ['unknown token', 'GET', '/api/accounts/access/', { token: 'not-a-session' }, 401, 'not_authenticated'],
    ['malformed JSON', 'PATCH', '/api/accounts/me/', { token, body: '{"language":' }, 400, 'parse_error'],
    ['unknown field', 'PATCH', '/api/accounts/me/', { token, json: { language: 'fr', colour: 'red' } }, 400, 'validation_error'],
    ['language outside the list', 'PATCH', '/api/accounts/me/', { token, json: { language: 'de' } }, 400, 'validation_error'],
    ['empty patch', 'PATCH', '/api/accounts/me/', { token, json: {} }, 400, 'validation_error'],
    [
      'form body',
      'PATCH',
      '/api/accounts/me/',
      { token, body: 'language=fr', type: 'application/x-www-form-urlencoded' },
      415,
      'unsupported_media_type',
    ],
    ['unknown flavour', 'GET', '/_allauth/desktop/v1/config', {}, 404, 'not_found'],
    ['unknown account path', 'GET', `${APP}/auth/whoami`, {}, 404, 'not_found'],
    ['login by GET', 'GET', `${APP}/auth/login`, {}, 405, 'method_not_allowed'],
    ['login without password', 'POST', `${APP}/auth/login`, { json: { email: 'a@b.example' } }, 400, 'invalid'],
    ['login with malformed JSON', 'POST', `${APP}/auth/login`, { body: '{' }, 400, 'invalid'],
    [
      'login with a wrong password',
      'POST',
      `${APP}/auth/login`,
      { json: { email: 'demo@nuvra.example', password: 'nope' } },
      400,
      'email_password_mismatch',
    ],
    [
      'login while signed in',
      'POST',
      `${APP}/auth/login`,
      { token, json: { email: 'demo@nuvra.example', password: 'x' } },
      409,
      'already_authenticated',
    ],
    ['unknown app token', 'GET', `${APP}/auth/session`, { token: 'gone-token' }, 410, undefined],
    ['reset key missing', 'GET', `${APP}/auth/password/reset`, {}, 400, 'invalid'],
    [
      'reset key unknown',
      'GET',
      `${APP}/auth/password/reset`,
      { headers: { 'x-password-reset-key': 'nope' } },
      400,
      'invalid_password_reset',
    ],
    ['code without a pending sign-in', 'POST', `${APP}/auth/2fa/authenticate`, { token, json: { code: '123456' } }, 409, 'no_pending_flow'],
  ];
  for (const [what, method, path, o, status, code] of cases) {
    const headers = {
      ...jsonHeaders,
      'x-desktop-version': '0.5.2',
      ...(o.token ? { 'x-session-token': o.token } : {}),
      ...(o.type ? { 'content-type': o.type } : {}),
      ...o.headers,
    };
    const r = await s.request(method, path, { json: o.json, body: o.body === undefined ? undefined : Buffer.from(o.body), headers });
    assert.equal(r.status, status, `${what}: status`);
    const got = path.startsWith('/_allauth/') ? r.json?.errors?.[0]?.code : r.json?.code;
    assert.equal(got, code, `${what}: code`);
    if (status === 405) assert.ok(r.headers.allow, `${what}: Allow`);
  }
  const log = (await s.control('GET', 'log')).json.entries;
  assert.ok(
    log.some((e) => e.path === '/api/accounts/me/' && e.method === 'PUT' && e.status === 405),
    'refused requests are logged',
  );
});

test('a desktop version below the policy minimum is answered 426 with the upgrade details', async () => {
  const token = await demoToken();
  await s.control('PUT', 'version-policy', { min_supported_version: '0.6.0' });
  const r = await apiCall('GET', '/api/accounts/me/', token);
  assert.equal(r.status, 426);
  assert.equal(r.json.current_version, '0.5.2');
  assert.equal(r.json.min_supported_version, '0.6.0');
  assert.equal(r.json.request_id, r.headers['x-request-id']);
  assert.equal((await apiCall('GET', '/api/accounts/me/', token, { headers: { 'x-desktop-version': '0.10.0' } })).status, 200);
  const policy = await s.request('GET', '/api/desktop/version-policy/');
  assert.equal(policy.json.min_supported_version, '0.6.0');
});

test('a second factor at sign-in: 401 with the pending flow and a token, then the authenticator code signs in once', async () => {
  const created = (await s.control('POST', 'accounts/users', { email: 'mfa@nuvra.example', password: 'long-password', totp: true })).json;
  assert.match(created.totp_secret, /^[A-Z2-7]{32}$/);
  const first = await app('POST', '/auth/login', { email: 'mfa@nuvra.example', password: 'long-password' });
  assert.equal(first.status, 401);
  assert.deepEqual(first.json.data.flows.find((f) => f.is_pending)?.id, 'mfa_authenticate');
  const token = first.json.meta.session_token;
  assert.ok(token);
  const code = totp(created.totp_secret);
  const wrong = code === '000000' ? '111111' : '000000';
  assert.equal((await app('POST', '/auth/2fa/authenticate', { code: wrong }, token)).json.errors[0].code, 'incorrect_code');
  assert.equal((await s.control('GET', 'accounts/totp-code?email=mfa%40nuvra.example')).json.code, code);
  const done = await app('POST', '/auth/2fa/authenticate', { code }, token);
  assert.equal(done.status, 200);
  assert.equal(done.json.meta.session_token, token);
  assert.deepEqual(done.json.data.methods.at(-1).type, 'totp');
  // The same code does not sign in a second time.
  const again = (await app('POST', '/auth/login', { email: 'mfa@nuvra.example', password: 'long-password' })).json.meta.session_token;
  assert.equal((await app('POST', '/auth/2fa/authenticate', { code }, again)).status, 400);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('recovery codes sign in once each; wrong codes are limited per session', async () => {
  const created = (await s.control('POST', 'accounts/users', { email: 'codes@nuvra.example', password: 'long-password', totp: true })).json;
  const login = async () =>
    (await app('POST', '/auth/login', { email: 'codes@nuvra.example', password: 'long-password' })).json.meta.session_token;
  let token = await login();
  const recovery = created.recovery_codes[0];
  const done = await app('POST', '/auth/2fa/authenticate', { code: recovery }, token);
  assert.equal(done.status, 200);
  assert.equal(done.json.data.methods.at(-1).type, 'recovery_codes');
  token = await login();
  assert.equal((await app('POST', '/auth/2fa/authenticate', { code: recovery }, token)).status, 400, 'a spent recovery code');
  const answers = [];
  for (let i = 0; i < 5; i++) answers.push((await app('POST', '/auth/2fa/authenticate', { code: '12345678' }, token)).status);
  assert.deepEqual(answers, [400, 400, 400, 400, 429]);
  assert.equal(
    (await app('POST', '/auth/2fa/authenticate', { code: created.recovery_codes[1] }, token)).status,
    429,
    'even a right code while limited',
  );
  assert.equal(
    (await app('POST', '/auth/2fa/authenticate', { code: created.recovery_codes[1] }, await login())).status,
    200,
    'a new sign-in starts afresh',
  );
});

test('one-time codes follow RFC 6238 (SHA-1, six digits) within one step of drift', () => {
  const secret = base32Encode(Buffer.from('12345678901234567890'));
  assert.equal(totp(secret, 59_000), '287082');
  assert.equal(totp(secret, 1_111_111_109_000), '081804');
  assert.equal(matchingStep(secret, totp(secret, 59_000 - 30_000), 59_000), 0);
  assert.equal(matchingStep(secret, totp(secret, 59_000 + 60_000), 59_000), null);
  assert.equal(matchingStep(secret, '28708', 59_000), null);
});

test('sign-up waits for the e-mail key; the key signs in; password reset changes the password', async () => {
  const up = await app('POST', '/auth/signup', { email: 'new@nuvra.example', password: 'short' });
  assert.equal(up.json.errors[0].code, 'password_too_short');
  const signup = await app('POST', '/auth/signup', { email: 'new@nuvra.example', password: 'a-long-password' });
  assert.equal(signup.status, 401);
  assert.equal(signup.json.data.flows.find((f) => f.is_pending)?.id, 'verify_email');
  const token = signup.json.meta.session_token;
  assert.equal(
    (await app('POST', '/auth/signup', { email: 'NEW@nuvra.example', password: 'a-long-password' })).json.errors[0].code,
    'email_taken',
  );
  const { mail } = (await s.control('GET', 'accounts/mail?email=new%40nuvra.example')).json;
  assert.equal(mail.length, 1);
  assert.equal((await app('POST', '/auth/email/verify', { key: 'wrong' }, token)).status, 400);
  const verified = await app('POST', '/auth/email/verify', { key: mail[0].key }, token);
  assert.equal(verified.status, 200);
  assert.equal(verified.json.data.user.email, 'new@nuvra.example');

  assert.equal((await app('POST', '/auth/password/request', { email: 'nobody@nuvra.example' })).status, 200, 'no account enumeration');
  assert.equal((await app('POST', '/auth/password/request', { email: 'new@nuvra.example' })).status, 200);
  const reset = (await s.control('GET', 'accounts/mail?email=new%40nuvra.example')).json.mail.find((m) => m.kind === 'password_reset');
  const info = await s.request('GET', `${APP}/auth/password/reset`, { headers: { ...jsonHeaders, 'x-password-reset-key': reset.key } });
  assert.equal(info.json.data.user.email, 'new@nuvra.example');
  assert.equal((await app('POST', '/auth/password/reset', { key: reset.key, password: 'another-password' })).status, 401);
  assert.equal((await app('GET', '/auth/session', undefined, token)).status, 410, 'a reset ends the old sessions');
  assert.equal((await app('POST', '/auth/login', { email: 'new@nuvra.example', password: 'another-password' })).status, 200);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('browser flavour: cookie session, CSRF on writes, cookies cleared at sign-out', async () => {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  const config = await s.request('GET', `${BROWSER}/config`, { headers: jsonHeaders });
  const csrf = /csrftoken=([^;]+)/.exec(config.headers['set-cookie'].join(';'))[1];
  const noCsrf = await s.request('POST', `${BROWSER}/auth/login`, { json: demo, headers: { ...jsonHeaders, cookie: `csrftoken=${csrf}` } });
  assert.equal(noCsrf.status, 403);
  const login = await s.request('POST', `${BROWSER}/auth/login`, {
    json: demo,
    headers: { ...jsonHeaders, cookie: `csrftoken=${csrf}`, 'x-csrftoken': csrf },
  });
  assert.equal(login.status, 200);
  assert.equal(login.json.meta.session_token, undefined, 'the browser flavour hands out no token');
  const cookie = /sessionid=([^;]+)/.exec(login.headers['set-cookie'].join(';'))[1];
  assert.match(login.headers['set-cookie'].join(';'), /HttpOnly/);
  const jar = `csrftoken=${csrf}; sessionid=${cookie}`;
  assert.equal((await s.request('GET', '/api/accounts/me/', { headers: { ...jsonHeaders, cookie: jar } })).status, 200);
  const write = (extra) =>
    s.request('PATCH', '/api/accounts/me/', { json: { language: 'fr' }, headers: { ...jsonHeaders, cookie: jar, ...extra } });
  assert.equal((await write({})).json.code, 'csrf_failed');
  assert.equal((await write({ 'x-csrftoken': csrf })).status, 200);
  const out = await s.request('DELETE', `${BROWSER}/auth/session`, { headers: { ...jsonHeaders, cookie: jar, 'x-csrftoken': csrf } });
  assert.equal(out.status, 401);
  assert.match(out.headers['set-cookie'].join(';'), /sessionid=; Path=\/; Max-Age=0/);
  assert.equal((await s.request('GET', '/api/accounts/me/', { headers: { ...jsonHeaders, cookie: jar } })).status, 401);
});

test('CORS admits the app origin exactly, with credentials and X-Request-Id readable; other origins are refused', async () => {
  const preflight = (origin, headers = 'x-session-token, x-desktop-version, content-type') =>
    s.request('OPTIONS', '/api/accounts/me/', {
      headers: { origin, 'access-control-request-method': 'PATCH', 'access-control-request-headers': headers },
    });
  const ok = await preflight('nuvra://localhost');
  assert.equal(ok.status, 204);
  assert.equal(ok.headers['access-control-allow-origin'], 'nuvra://localhost');
  assert.equal(ok.headers['access-control-allow-credentials'], 'true');
  assert.match(ok.headers['access-control-allow-headers'], /x-session-token/);
  for (const origin of ['https://evil.example', 'nuvra://localhost.evil.example', 'null', 'nuvra://LOCALHOST', 'http://localhost']) {
    const refused = await preflight(origin);
    assert.equal(refused.status, 403, origin);
    assert.equal(refused.headers['access-control-allow-origin'], undefined, origin);
  }
  assert.equal((await preflight('nuvra://localhost', 'x-session-token, x-evil')).status, 403, 'a header outside the list');

  const simple = await s.request('GET', '/api/desktop/version-policy/', { headers: { origin: 'nuvra://localhost' } });
  assert.equal(simple.headers['access-control-allow-origin'], 'nuvra://localhost');
  assert.equal(simple.headers['access-control-expose-headers'], 'X-Request-Id, Content-Disposition');
  const foreign = await s.request('GET', '/api/desktop/version-policy/', { headers: { origin: 'https://evil.example' } });
  assert.equal(foreign.headers['access-control-allow-origin'], undefined);
  await s.control('PUT', 'cors', { origins: ['http://127.0.0.1:5555'] });
  assert.equal((await preflight('http://127.0.0.1:5555')).status, 204);
  assert.equal((await preflight('nuvra://localhost')).status, 403);
});

test('an answer of the fake that leaves the description is caught', () => {
  const description = new ApiDescription();
  const { operation } = description.match('GET', '/api/accounts/access/');
  assert.equal(
    description.checkResponse(operation, { status: 200, json: { account_kind: 'clinician', operator_access: [], language: 'en' } }),
    null,
  );
  assert.match(description.checkResponse(operation, { status: 200, json: { account_kind: 'clinician' } }), /language/);
  assert.match(description.checkResponse(operation, { status: 418, json: {} }), /not declared/);
  const activity = description.match('POST', '/api/accounts/session-activity/').operation;
  assert.match(description.checkResponse(activity, { status: 204, json: {} }), /no body/);
});

test('mailed codes: six digits, one per kind, refused once expired; verification needs the waiting session', async () => {
  const signup = await app('POST', '/auth/signup', { email: 'codes2@nuvra.example', password: 'a-long-password' });
  const token = signup.json.meta.session_token;
  const mailOf = async () => (await s.control('GET', 'accounts/mail?email=codes2%40nuvra.example')).json.mail;
  const [first] = await mailOf();
  assert.match(first.key, /^\d{6}$/);
  assert.equal((await app('POST', '/auth/email/verify/resend', {}, token)).status, 200);
  const second = (await mailOf()).at(-1);
  assert.equal(
    (await app('POST', '/auth/email/verify', { key: first.key }, token)).status,
    first.key === second.key ? 200 : 400,
    'a resend replaces the earlier code',
  );
  assert.equal((await app('POST', '/auth/email/verify', { key: second.key })).status, 409, 'no session waits for it');
  await s.control('POST', 'accounts/mail/expire', { kind: 'verify_email' });
  const expired = await app('POST', '/auth/email/verify', { key: second.key }, token);
  assert.deepEqual([expired.status, expired.json.errors[0].code], [400, 'invalid_or_expired_key']);

  await app('POST', '/auth/password/request', { email: 'codes2@nuvra.example' });
  const reset = (await mailOf()).find((m) => m.kind === 'password_reset');
  await s.control('POST', 'accounts/mail/expire', { kind: 'password_reset' });
  const late = await s.request('GET', `${APP}/auth/password/reset`, { headers: { ...jsonHeaders, 'x-password-reset-key': reset.key } });
  assert.equal(late.status, 400);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('security settings: sensitive actions ask for a recent confirmation; enrolment, codes and deactivation; password change', async () => {
  const token = await demoToken();
  const demo = (await s.control('GET', 'accounts/demo')).json;
  const setup = await app('GET', '/account/authenticators/totp', undefined, token);
  assert.equal(setup.status, 404);
  const { secret, totp_url: url } = setup.json.meta;
  assert.match(url, new RegExp(`^otpauth://totp/Nuvra:.*secret=${secret}`));
  await s.control('POST', 'accounts/sessions/age', { seconds: 3600 });
  const asked = await app('POST', '/account/authenticators/totp', { code: totp(secret) }, token);
  assert.equal(asked.status, 401);
  assert.equal(asked.json.meta.is_authenticated, true);
  assert.deepEqual(
    asked.json.data.flows.map((f) => f.id),
    ['reauthenticate'],
  );
  assert.equal((await app('POST', '/auth/reauthenticate', { password: 'wrong' }, token)).status, 400);
  assert.equal((await app('POST', '/auth/reauthenticate', { password: demo.password }, token)).status, 200);
  assert.equal(
    (await app('POST', '/account/authenticators/totp', { code: '000000' === totp(secret) ? '111111' : '000000' }, token)).json.errors[0]
      .code,
    'incorrect_code',
  );
  const active = await app('POST', '/account/authenticators/totp', { code: totp(secret) }, token);
  assert.equal(active.status, 200);
  assert.equal((await app('GET', '/account/authenticators/totp', undefined, token)).status, 200);
  const codes = (await app('GET', '/account/authenticators/recovery-codes', undefined, token)).json.data;
  assert.equal(codes.unused_codes.length, 10);
  // Aged again: now a code confirms, as the account has an authenticator.
  await s.control('POST', 'accounts/sessions/age', { seconds: 3600 });
  const again = await app('POST', '/account/authenticators/recovery-codes', {}, token);
  assert.deepEqual(
    again.json.data.flows.map((f) => f.id),
    ['reauthenticate', 'mfa_reauthenticate'],
  );
  assert.equal((await app('POST', '/auth/2fa/reauthenticate', { code: codes.unused_codes[0] }, token)).status, 200);
  const fresh = (await app('POST', '/account/authenticators/recovery-codes', {}, token)).json.data;
  assert.equal(fresh.unused_codes.length, 10);
  assert.notDeepEqual(fresh.unused_codes, codes.unused_codes);
  assert.equal((await app('DELETE', '/account/authenticators/totp', undefined, token)).status, 200);
  assert.equal((await app('GET', '/account/authenticators/totp', undefined, token)).status, 404);

  assert.equal(
    (await app('POST', '/account/password/change', { current_password: 'wrong', new_password: 'another-long-one' }, token)).status,
    400,
  );
  assert.equal(
    (await app('POST', '/account/password/change', { current_password: demo.password, new_password: 'another-long-one' }, token)).status,
    200,
  );
  assert.equal((await app('POST', '/auth/login', { email: demo.email, password: 'another-long-one' })).status, 200);
  assert.equal((await app('GET', '/account/authenticators/totp')).status, 401, 'signed out');
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('the QR image of an authenticator address is an SVG data URI; other addresses are refused', async () => {
  const token = await demoToken();
  const url = (await app('GET', '/account/authenticators/totp', undefined, token)).json.meta.totp_url;
  const qr = await apiCall('POST', '/api/accounts/mfa/totp-qrcode/', token, { json: { totp_url: url } });
  assert.equal(qr.status, 200);
  assert.match(qr.json.qr_data_uri, /^data:image\/svg\+xml;base64,/);
  assert.match(Buffer.from(qr.json.qr_data_uri.split(',')[1], 'base64').toString(), /^<svg [^>]*viewBox="0 0 \d+ \d+"/);
  assert.equal((await apiCall('POST', '/api/accounts/mfa/totp-qrcode/', token, { json: { totp_url: 'https://x.example/' } })).status, 400);
  assert.equal((await apiCall('POST', '/api/accounts/mfa/totp-qrcode/', undefined, { json: { totp_url: url } })).status, 401);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});
