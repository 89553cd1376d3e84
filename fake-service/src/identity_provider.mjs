// A stand-in for Google's sign-in, under /__idp/: an authorization endpoint that signs the
// test Google user in at once and sends the browser back with a code, a token endpoint that
// exchanges the code (PKCE S256, client_secret_post) for an RS256 ID token, and the key set.
// The fake service runs only in development and test deployments, so nothing else can reach it.
//
// The ID token's issuer is `https://localhost:<port>/__idp`; the development deployment
// points the app's Google endpoints here.
import { createHash, generateKeyPairSync, randomBytes, randomUUID, sign, verify } from 'node:crypto';
import { json } from './http_util.mjs';

const CODE_LIFETIME_MS = 5 * 60 * 1000;
const TOKEN_LIFETIME_S = 3600;
export const DEFAULT_GOOGLE_USER = {
  sub: '104857600000000000001',
  email: 'google-user@nuvra.example',
  email_verified: true,
  name: 'Camille Google',
};

const b64url = (data) => Buffer.from(data).toString('base64url');
const oauthError = (status, code, description) =>
  json(status, { error: code, error_description: description }, { 'cache-control': 'no-store' });

export class IdentityProvider {
  constructor() {
    const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
    this.privateKey = privateKey;
    this.publicKey = publicKey;
    this.kid = randomBytes(8).toString('hex');
    this.issuer = 'https://localhost/__idp';
    this.clientSecret = '';
    this.reset();
  }

  reset() {
    this.user = { ...DEFAULT_GOOGLE_USER };
    this.deny = false;
    this.codes = new Map(); // code -> { clientId, redirectUri, nonce, challenge, user, expires }
    this.requests = []; // what the browser and the app asked, without secrets
  }

  configure({ user, deny, clientSecret } = {}) {
    if (user) this.user = { ...DEFAULT_GOOGLE_USER, ...user };
    if (deny !== undefined) this.deny = Boolean(deny);
    if (clientSecret !== undefined) this.clientSecret = String(clientSecret);
    return this.view();
  }

  view() {
    return { issuer: this.issuer, user: this.user, deny: this.deny, requests: this.requests };
  }

  // An ID token for `audience`, as the token endpoint mints it.
  mint({ audience, nonce, user = this.user, lifetime = TOKEN_LIFETIME_S }) {
    const now = Math.floor(Date.now() / 1000);
    const header = { alg: 'RS256', kid: this.kid, typ: 'JWT' };
    const claims = {
      iss: this.issuer,
      aud: audience,
      azp: audience,
      sub: user.sub,
      email: user.email,
      email_verified: user.email_verified,
      name: user.name,
      iat: now,
      exp: now + lifetime,
      ...(nonce ? { nonce } : {}),
    };
    const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
    return `${input}.${b64url(sign('sha256', Buffer.from(input), this.privateKey))}`;
  }

  // The claims of an ID token this provider signed for `audience`, or null.
  verify(idToken, audience) {
    const parts = typeof idToken === 'string' ? idToken.split('.') : [];
    if (parts.length !== 3) return null;
    try {
      const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
      if (header.alg !== 'RS256' || header.kid !== this.kid) return null;
      if (!verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), this.publicKey, Buffer.from(parts[2], 'base64url'))) return null;
      const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
      if (claims.iss !== this.issuer || claims.aud !== audience || typeof claims.exp !== 'number' || claims.exp * 1000 <= Date.now())
        return null;
      if (typeof claims.sub !== 'string' || typeof claims.email !== 'string') return null;
      return claims;
    } catch {
      return null;
    }
  }

  jwks() {
    const jwk = this.publicKey.export({ format: 'jwk' });
    return { keys: [{ kty: 'RSA', use: 'sig', alg: 'RS256', kid: this.kid, n: jwk.n, e: jwk.e }] };
  }

  // Answers /__idp/…, or null for another path.
  handle({ method, path, query, body, clientId }) {
    if (method === 'GET' && path === '/__idp/jwks') return json(200, this.jwks());
    if (method === 'GET' && path === '/__idp/authorize') return this.authorize(query, clientId);
    if (method === 'POST' && path === '/__idp/token') return this.token(new URLSearchParams(body.toString('utf8')), clientId);
    if (path.startsWith('/__idp/')) return json(404, { error: 'not_found' });
    return null;
  }

  authorize(query, clientId) {
    const get = (name) => query.get(name) ?? '';
    const redirectUri = get('redirect_uri');
    this.requests.push({
      endpoint: 'authorize',
      client_id: get('client_id'),
      redirect_uri: redirectUri,
      scope: get('scope'),
      prompt: get('prompt'),
      code_challenge_method: get('code_challenge_method'),
    });
    let target;
    try {
      target = new URL(redirectUri);
    } catch {
      return { status: 400, text: 'redirect_uri is not a URL.', headers: {} };
    }
    // Loopback redirects only: the app's listener, or this service's own pages.
    if (!['127.0.0.1', 'localhost', '[::1]'].includes(target.hostname))
      return { status: 400, text: 'redirect_uri must be a loopback address.', headers: {} };
    if (!clientId || get('client_id') !== clientId) return { status: 400, text: 'Unknown client_id.', headers: {} };
    const state = get('state');
    if (this.deny) {
      target.searchParams.set('error', 'access_denied');
    } else {
      if (
        get('response_type') !== 'code' ||
        get('code_challenge_method') !== 'S256' ||
        !get('code_challenge') ||
        !/\bopenid\b/.test(get('scope'))
      ) {
        target.searchParams.set('error', 'invalid_request');
      } else {
        // Codes hold '/' like Google's, so the app's form decoding is exercised.
        const code = `4/${randomBytes(18).toString('base64url')}`;
        this.codes.set(code, {
          clientId,
          redirectUri,
          nonce: get('nonce'),
          challenge: get('code_challenge'),
          user: { ...this.user },
          expires: Date.now() + CODE_LIFETIME_MS,
        });
        target.searchParams.set('code', code);
      }
    }
    if (state) target.searchParams.set('state', state);
    return { status: 302, text: '', headers: { location: target.toString(), 'cache-control': 'no-store' } };
  }

  token(form, clientId) {
    const get = (name) => form.get(name) ?? '';
    this.requests.push({
      endpoint: 'token',
      grant_type: get('grant_type'),
      client_id: get('client_id'),
      redirect_uri: get('redirect_uri'),
      has_secret: form.has('client_secret'),
    });
    if (get('grant_type') !== 'authorization_code') return oauthError(400, 'unsupported_grant_type', 'Invalid grant_type.');
    // A development build carries no secret unless its builder supplied one: without a
    // --google-client-secret any value is taken, but the field must be sent.
    if (!form.has('client_secret')) return oauthError(400, 'invalid_request', 'client_secret is missing.');
    if (get('client_id') !== clientId || (this.clientSecret && get('client_secret') !== this.clientSecret))
      return oauthError(401, 'invalid_client', 'The OAuth client was not found.');
    const code = get('code');
    const grant = this.codes.get(code);
    this.codes.delete(code);
    if (!grant || grant.expires < Date.now() || grant.clientId !== get('client_id') || grant.redirectUri !== get('redirect_uri')) {
      return oauthError(400, 'invalid_grant', 'Bad Request');
    }
    const challenge = createHash('sha256').update(get('code_verifier')).digest('base64url');
    if (challenge !== grant.challenge) return oauthError(400, 'invalid_grant', 'Invalid code verifier.');
    return json(
      200,
      {
        access_token: `ya29.${randomUUID()}`,
        expires_in: TOKEN_LIFETIME_S,
        token_type: 'Bearer',
        scope: 'openid email',
        id_token: this.mint({ audience: grant.clientId, nonce: grant.nonce, user: grant.user }),
      },
      { 'cache-control': 'no-store' },
    );
  }
}
