// Accounts and sessions of the fake service, in memory: users, sessions of both flavours
// (an app session is named by its token, a browser session by its cookie), the keys it
// "mails" (e-mail verification, password reset) and the demo account.
import { randomBytes, randomInt } from 'node:crypto';
import { matchingStep, newRecoveryCodes, newSecret } from './totp.mjs';

export const DEMO_EMAIL = 'demo@nuvra.example';
export const KEY_LIFETIME_MS = 15 * 60 * 1000;

const token = (bytes = 24) => randomBytes(bytes).toString('base64url');

// A password a person can type from the terminal: four groups of letters and digits.
function readablePassword() {
  const alphabet = 'abcdefghijkmnpqrstuvwxyz23456789';
  const group = () => Array.from({ length: 4 }, () => alphabet[randomInt(alphabet.length)]).join('');
  return `${group()}-${group()}-${group()}-${group()}`;
}

export class Accounts {
  constructor({ demoPassword } = {}) {
    this.demoPassword = demoPassword || readablePassword();
    this.reset();
  }

  reset() {
    this.users = new Map(); // id -> user
    this.sessions = new Map(); // token or cookie value -> session
    this.outbox = []; // { kind, email, key, at }
    this.keys = new Map(); // key -> { kind, userId }
    this.activity = []; // { userId, at, client }
    this.nextUserId = 1;
    this.createUser({ email: DEMO_EMAIL, password: this.demoPassword, verified: true, first_name: 'Demo', last_name: 'Nuvra' });
  }

  // totp: true gives the user an active authenticator (see enrolTotp).
  createUser({
    email,
    password,
    verified = false,
    totp = false,
    account_kind = 'clinician',
    language = 'en',
    operator_access = [],
    first_name = '',
    last_name = '',
    needs_profile_setup = false,
  }) {
    const user = {
      id: this.nextUserId++,
      email,
      password,
      verified,
      totp: null,
      account_kind,
      language,
      operator_access,
      first_name,
      last_name,
      needs_profile_setup,
    };
    this.users.set(user.id, user);
    if (totp) this.enrolTotp(user);
    return user;
  }

  // An active authenticator with a fresh secret and ten recovery codes.
  enrolTotp(user, secret = newSecret()) {
    user.totp = { secret, recoveryCodes: newRecoveryCodes(), usedRecoveryCodes: [], lastStep: null, createdAt: Date.now() / 1000 };
    return user.totp;
  }

  // Which second factor a code passes ('totp' or 'recovery_codes'), or null. A code counts
  // once: a time step already used and a spent recovery code are refused.
  useSecondFactor(user, code) {
    const factor = user.totp;
    if (!factor) return null;
    const text = String(code ?? '').replace(/\s+/g, '');
    const step = matchingStep(factor.secret, text);
    if (step !== null) {
      if (factor.lastStep !== null && step <= factor.lastStep) return null;
      factor.lastStep = step;
      return 'totp';
    }
    const at = factor.recoveryCodes.indexOf(text);
    if (at < 0) return null;
    factor.recoveryCodes.splice(at, 1);
    factor.usedRecoveryCodes.push(text);
    return 'recovery_codes';
  }

  byEmail(email) {
    const wanted = String(email).toLowerCase();
    for (const user of this.users.values()) if (user.email.toLowerCase() === wanted) return user;
    return undefined;
  }

  // A new session: app sessions are named by a token, browser ones by a cookie value.
  openSession(client, { userId = null, pending = null } = {}) {
    const session = { id: token(), client, userId, pending, methods: [], createdAt: Date.now() };
    this.sessions.set(session.id, session);
    return session;
  }

  closeSession(id) {
    this.sessions.delete(id);
  }

  session(id) {
    return id ? this.sessions.get(id) : undefined;
  }

  userOf(session) {
    return session?.userId != null && session.pending === null ? this.users.get(session.userId) : undefined;
  }

  // The codes it "mails" are six digits, as the account library's by-code flows send; a new
  // code of a kind replaces the user's earlier one, and a code lasts KEY_LIFETIME_MS.
  mail(kind, user) {
    for (const [key, found] of this.keys) if (found.kind === kind && found.userId === user.id) this.keys.delete(key);
    let key;
    do key = String(randomInt(1_000_000)).padStart(6, '0');
    while (this.keys.has(key));
    this.keys.set(key, { kind, userId: user.id, expiresAt: Date.now() + KEY_LIFETIME_MS });
    this.outbox.push({ kind, email: user.email, key, at: new Date().toISOString() });
    return key;
  }

  takeKey(kind, key, { consume = true } = {}) {
    const found = this.keys.get(String(key ?? '').trim());
    if (!found || found.kind !== kind) return undefined;
    if (found.expiresAt <= Date.now()) {
      this.keys.delete(key);
      return undefined;
    }
    if (consume) this.keys.delete(key);
    return this.users.get(found.userId);
  }

  // Tests: every mailed code of a kind (or all) runs out now.
  expireKeys(kind) {
    for (const found of this.keys.values()) if (!kind || found.kind === kind) found.expiresAt = 0;
  }

  // The demo account's password, also on a demo user restored from a state file.
  setDemoPassword(password) {
    this.demoPassword = password;
    for (const user of this.users.values()) if (user.email === DEMO_EMAIL) user.password = password;
  }

  get demo() {
    return { email: DEMO_EMAIL, password: this.demoPassword };
  }
}
