import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createPublicKey, randomBytes, verify } from 'node:crypto';
import { start } from './helpers.mjs';

let s;
before(async () => {
  s = await start();
});
after(async () => {
  await s.close();
});

const CLIENT_ID = '123456789012-nuvradev.apps.googleusercontent.com';
beforeEach(async () => {
  await s.control('POST', 'reset');
  await s.control('PUT', 'auth-config', { googleClientId: CLIENT_ID });
});

const APP = '/_allauth/app/v1';
const jsonHeaders = { accept: 'application/json', 'content-type': 'application/json' };
const app = (method, path, json, token) =>
  s.request(method, `${APP}${path}`, { json, headers: { ...jsonHeaders, ...(token ? { 'x-session-token': token } : {}) } });
const idToken = async (body = {}) => (await s.control('POST', 'idp/id-token', body)).json.id_token;
const withToken = (id_token, process = 'login', client_id = CLIENT_ID) => ({ provider: 'google', process, token: { client_id, id_token } });

test('the identity provider: authorization with PKCE, a single-use code, an RS256 ID token its key set verifies', async () => {
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const redirect = 'http://127.0.0.1:45678/oauth/google/callback';
  const query = new URLSearchParams({
    response_type: 'code',
    client_id: CLIENT_ID,
    redirect_uri: redirect,
    scope: 'openid email',
    state: 'st',
    nonce: 'n-1',
    code_challenge: challenge,
    code_challenge_method: 'S256',
    prompt: 'select_account',
  });
  const authorized = await s.request('GET', `/__idp/authorize?${query}`);
  assert.equal(authorized.status, 302);
  const back = new URL(authorized.headers.location);
  assert.equal(`${back.origin}${back.pathname}`, redirect);
  assert.equal(back.searchParams.get('state'), 'st');
  const code = back.searchParams.get('code');
  assert.match(code, /^4\//);

  const form = (fields) => ({
    body: Buffer.from(new URLSearchParams(fields).toString()),
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
  });
  const fields = {
    grant_type: 'authorization_code',
    code,
    redirect_uri: redirect,
    code_verifier: verifier,
    client_id: CLIENT_ID,
    client_secret: 'dev-secret',
  };
  const { client_secret: _omitted, ...withoutSecret } = fields;
  const missing = await s.request('POST', '/__idp/token', form(withoutSecret));
  assert.deepEqual([missing.status, missing.json.error_description], [400, 'client_secret is missing.']);
  const wrongVerifier = await s.request('POST', '/__idp/token', form({ ...fields, code_verifier: 'x'.repeat(43) }));
  assert.deepEqual([wrongVerifier.status, wrongVerifier.json.error], [400, 'invalid_grant']);
  // The failed exchange spent the code, as the provider does.
  const again = await s.request('POST', '/__idp/authorize'.replace('authorize', 'token'), form(fields));
  assert.equal(again.json.error, 'invalid_grant');

  const second = new URL((await s.request('GET', `/__idp/authorize?${query}`)).headers.location).searchParams.get('code');
  const exchanged = await s.request('POST', '/__idp/token', form({ ...fields, code: second }));
  assert.equal(exchanged.status, 200);
  const [header, claims, signature] = exchanged.json.id_token.split('.');
  const head = JSON.parse(Buffer.from(header, 'base64url'));
  const body = JSON.parse(Buffer.from(claims, 'base64url'));
  assert.equal(head.alg, 'RS256');
  assert.deepEqual([body.aud, body.nonce, body.iss], [CLIENT_ID, 'n-1', `https://localhost:${s.port}/__idp`]);
  const { keys } = (await s.request('GET', '/__idp/jwks')).json;
  const key = createPublicKey({ key: keys.find((k) => k.kid === head.kid), format: 'jwk' });
  assert.ok(verify('sha256', Buffer.from(`${header}.${claims}`), key, Buffer.from(signature, 'base64url')));

  // Refused: another client, a redirect away from loopback; a denial goes back as error=.
  assert.equal(
    (await s.request('GET', `/__idp/authorize?${new URLSearchParams({ ...Object.fromEntries(query), client_id: 'other' })}`)).status,
    400,
  );
  assert.equal(
    (
      await s.request(
        'GET',
        `/__idp/authorize?${new URLSearchParams({ ...Object.fromEntries(query), redirect_uri: 'https://evil.example/cb' })}`,
      )
    ).status,
    400,
  );
  await s.control('PUT', 'idp', { deny: true });
  const denied = new URL((await s.request('GET', `/__idp/authorize?${query}`)).headers.location);
  assert.deepEqual([denied.searchParams.get('error'), denied.searchParams.get('code')], ['access_denied', null]);
});

test('a Google ID token signs a new user in (no usable password), then the same user again; bad tokens are refused', async () => {
  const first = await app('POST', '/auth/provider/token', withToken(await idToken()));
  assert.equal(first.status, 200);
  assert.equal(first.json.data.user.email, 'google-user@nuvra.example');
  assert.equal(first.json.data.user.has_usable_password, false);
  const again = await app('POST', '/auth/provider/token', withToken(await idToken()));
  assert.equal(again.json.data.user.id, first.json.data.user.id);

  const refused = [
    ['another audience', withToken(await idToken({ audience: 'other.apps.googleusercontent.com' }))],
    ['another client id', withToken(await idToken(), 'login', 'other.apps.googleusercontent.com')],
    ['expired', withToken(await idToken({ lifetime: -10 }))],
    ['tampered', withToken((await idToken()).replace(/\.[^.]+$/, '.AAAA'))],
    ['not a token', withToken('abc')],
  ];
  for (const [name, body] of refused) {
    const r = await app('POST', '/auth/provider/token', body);
    assert.equal(r.status, 400, name);
    assert.equal(r.json.errors[0].code, 'invalid_token', name);
  }
  const malformed = await app('POST', '/auth/provider/token', { provider: 'google', process: 'login' });
  assert.equal(malformed.status, 400);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('an address that already has an account is refused; an unverified one finishes on the sign-up, then by e-mail', async () => {
  const taken = await app('POST', '/auth/provider/token', withToken(await idToken({ user: { email: 'demo@nuvra.example', sub: '2' } })));
  assert.deepEqual([taken.status, taken.json.errors[0].code], [400, 'email_taken']);

  const pending = await app(
    'POST',
    '/auth/provider/token',
    withToken(await idToken({ user: { email: 'new@nuvra.example', sub: '3', email_verified: false } })),
  );
  assert.equal(pending.status, 401);
  assert.ok(pending.json.data.flows.some((f) => f.id === 'provider_signup' && f.is_pending && f.provider.id === 'google'));
  const token = pending.json.meta.session_token;
  const form = await app('GET', '/auth/provider/signup', undefined, token);
  assert.deepEqual(form.json.data.email, [{ email: 'new@nuvra.example', primary: true, verified: false }]);
  assert.equal((await app('POST', '/auth/provider/signup', { email: 'demo@nuvra.example' }, token)).json.errors[0].code, 'email_taken');
  const done = await app('POST', '/auth/provider/signup', { email: 'new@nuvra.example' }, token);
  assert.ok(done.json.data.flows.some((f) => f.id === 'verify_email' && f.is_pending));
  const key = (await s.control('GET', 'accounts/mail?email=new%40nuvra.example')).json.mail.at(-1).key;
  assert.equal((await app('POST', '/auth/email/verify', { key }, token)).status, 200);
  assert.equal((await app('GET', '/auth/provider/signup', undefined, token)).status, 409);
});

test('connecting wants a recent sign-in; the only sign-in method cannot be disconnected', async () => {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  const token = (await app('POST', '/auth/login', demo)).json.meta.session_token;
  assert.deepEqual((await app('GET', '/account/providers', undefined, token)).json.data, []);
  await s.control('POST', 'accounts/sessions/age', { seconds: 3600 });
  const old = await app('GET', '/account/providers?reauthenticate=true', undefined, token);
  assert.equal(old.status, 401);
  assert.ok(old.json.data.flows.some((f) => f.id === 'reauthenticate'));
  assert.equal(
    (await app('POST', '/auth/provider/token', withToken(await idToken(), 'connect'), token)).json.errors[0].code,
    'recent_authentication_required',
  );
  assert.equal((await app('POST', '/auth/reauthenticate', { password: demo.password }, token)).status, 200);
  assert.equal((await app('GET', '/account/providers?reauthenticate=true', undefined, token)).status, 200);
  assert.equal((await app('POST', '/auth/provider/token', withToken(await idToken(), 'connect'), token)).status, 200);
  const list = (await app('GET', '/account/providers', undefined, token)).json.data;
  assert.deepEqual(
    list.map((a) => [a.uid, a.provider.id]),
    [['104857600000000000001', 'google']],
  );
  // Connected to the demo now: a Google sign-in opens the demo account.
  assert.equal((await app('POST', '/auth/provider/token', withToken(await idToken()))).json.data.user.email, demo.email);
  assert.equal((await app('DELETE', '/account/providers', { provider: 'google', account: list[0].uid }, token)).json.data.length, 0);

  // A Google-only user keeps its only Google account.
  const google = (await app('POST', '/auth/provider/token', withToken(await idToken({ user: { sub: '9', email: 'only@nuvra.example' } }))))
    .json.meta.session_token;
  const last = await app('DELETE', '/account/providers', { provider: 'google', account: '9' }, google);
  assert.deepEqual([last.status, last.json.errors[0].code], [400, 'disconnect_last']);
  assert.equal(
    (await app('DELETE', '/account/providers', { provider: 'google', account: 'nope' }, google)).json.errors[0].code,
    'account_not_found',
  );
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('browser flavour: the form POST goes to the provider and back to the page, signed in by cookie; refusals come back as ?error=', async () => {
  const config = await s.request('GET', '/_allauth/browser/v1/config');
  const csrf = /csrftoken=([^;]+)/.exec(config.headers['set-cookie'].join(';'))[1];
  const callback = `${s.origin}/auth/provider/callback`;
  const post = (fields, cookie = `csrftoken=${csrf}`) =>
    s.request('POST', '/_allauth/browser/v1/auth/provider/redirect', {
      body: Buffer.from(new URLSearchParams(fields).toString()),
      headers: { 'content-type': 'application/x-www-form-urlencoded', cookie },
    });
  const fields = { csrfmiddlewaretoken: csrf, provider: 'google', process: 'login', callback_url: callback };
  assert.equal((await post({ ...fields, csrfmiddlewaretoken: 'wrong' })).status, 403);
  assert.equal((await post({ ...fields, callback_url: 'https://evil.example/cb' })).status, 400);

  const toProvider = await post(fields);
  assert.equal(toProvider.status, 302);
  const authorize = new URL(toProvider.headers.location);
  assert.equal(authorize.pathname, '/__idp/authorize');
  assert.equal(authorize.searchParams.get('code_challenge_method'), 'S256');
  const back = new URL((await s.request('GET', `/__idp/authorize${authorize.search}`)).headers.location);
  assert.equal(back.pathname, '/accounts/google/login/callback/');
  const done = await s.request('GET', `${back.pathname}${back.search}`, { headers: { cookie: `csrftoken=${csrf}` } });
  assert.equal(done.status, 302);
  assert.equal(done.headers.location, callback);
  const session = /sessionid=([^;]+)/.exec(done.headers['set-cookie'].join(';'))[1];
  const me = await s.request('GET', '/_allauth/browser/v1/auth/session', {
    headers: { cookie: `csrftoken=${csrf}; sessionid=${session}` },
  });
  assert.equal(me.json.data.user.email, 'google-user@nuvra.example');

  // Refused at the provider: back with error=cancelled; a replayed state is unknown.
  await s.control('PUT', 'idp', { deny: true });
  const denied = new URL(
    (await s.request('GET', `/__idp/authorize${new URL((await post(fields)).headers.location).search}`)).headers.location,
  );
  const refused = await s.request('GET', `${denied.pathname}${denied.search}`, { headers: { cookie: `csrftoken=${csrf}` } });
  assert.equal(refused.headers.location, `${callback}?error=cancelled`);
  assert.equal((await s.request('GET', `${denied.pathname}${denied.search}`)).status, 400);
});
