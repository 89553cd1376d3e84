import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { start } from './helpers.mjs';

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

const jsonHeaders = { accept: 'application/json', 'content-type': 'application/json' };
const api = (method, path, token, json) =>
  s.request(method, path, {
    json,
    headers: { ...jsonHeaders, 'x-desktop-version': '0.5.2', ...(token ? { 'x-session-token': token } : {}) },
  });

async function demoToken() {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  const r = await s.request('POST', '/_allauth/app/v1/auth/login', { json: demo, headers: jsonHeaders });
  return r.json.meta.session_token;
}

test('the demo account’s shell data: profile and profession, notices, legal status', async () => {
  const token = await demoToken();
  const me = (await api('GET', '/api/accounts/me/', token)).json;
  assert.equal(me.first_name, 'Demo');
  assert.equal(me.last_name, 'Nuvra');
  assert.deepEqual(me.profession, { slug: 'psychologist', name: 'Psychologist', vocabulary: { subject: 'patient' } });
  const notices = (await api('GET', '/api/notices/', token)).json;
  assert.equal(notices.alerts.length, 1);
  assert.equal(notices.alerts[0].alert_type, 'mfa_setup_recommended');
  assert.equal(notices.notifications.length, 1);
  assert.equal(notices.total_active_count, 2);
  const legal = await api('GET', '/api/legal/status/', token);
  assert.equal(legal.status, 200);
  assert.equal(legal.json.has_pending_acceptances, false);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('snoozing an alert answers 204, hides it and lowers the count; an unknown alert is 404', async () => {
  const token = await demoToken();
  const { alerts } = (await api('GET', '/api/notices/', token)).json;
  const snooze = await api('POST', `/api/notices/alerts/${alerts[0].id}/snooze/`, token);
  assert.equal(snooze.status, 204);
  const after = (await api('GET', '/api/notices/', token)).json;
  assert.deepEqual(after.alerts, []);
  assert.equal(after.total_active_count, 1);
  assert.equal((await api('POST', '/api/notices/alerts/nope/snooze/', token)).status, 404);
  assert.equal((await api('GET', '/api/notices/', undefined)).status, 401);
  assert.equal((await api('DELETE', '/api/notices/', token)).status, 405);
});

test('the control API scripts notices, profile and legal status', async () => {
  const token = await demoToken();
  await s.control('PUT', 'workspace/notices', { alerts: [{ alert_type: 'unknown_kind' }], notifications: [], total_active_count: 150 });
  const notices = (await api('GET', '/api/notices/', token)).json;
  assert.equal(notices.total_active_count, 150);
  assert.equal(notices.alerts[0].alert_type, 'unknown_kind');
  await s.control('PUT', 'workspace/profile', {
    first_name: 'ada',
    last_name: '',
    profession: { name: 'Coach', vocabulary: { subject: 'client' } },
  });
  const me = (await api('GET', '/api/accounts/me/', token)).json;
  assert.equal(me.first_name, 'ada');
  assert.equal(me.profession.vocabulary.subject, 'client');
  await s.control('PUT', 'workspace/legal-status', {
    status: { has_pending_acceptances: true, requires_action: true, is_up_to_date: false },
  });
  assert.equal((await api('GET', '/api/legal/status/', token)).json.requires_action, true);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('the service speaks French to French requests: account errors by Accept-Language, the new account, its profession and welcome by the account’s language', async () => {
  const french = { ...jsonHeaders, 'accept-language': 'fr' };
  const signup = (body, headers) => s.request('POST', '/_allauth/app/v1/auth/signup', { json: body, headers });
  const cases = [
    // accepted language, the error text for a short password
    ['fr', 'Ce mot de passe est trop court. Il doit contenir au minimum 8 caractères.'],
    ['fr-FR,fr;q=0.9', 'Ce mot de passe est trop court. Il doit contenir au minimum 8 caractères.'],
    ['en', 'This password is too short. It must contain at least 8 characters.'],
    ['de', 'This password is too short. It must contain at least 8 characters.'],
  ];
  for (const [language, text] of cases) {
    const r = await signup({ email: 'short@nuvra.example', password: 'short' }, { ...jsonHeaders, 'accept-language': language });
    assert.equal(r.json.errors[0].message, text, language);
  }
  const created = await signup({ email: 'nouveau@nuvra.example', password: 'un-long-mot-de-passe' }, french);
  const token = created.json.meta.session_token;
  const { mail } = (await s.control('GET', 'accounts/mail?email=nouveau%40nuvra.example')).json;
  const verified = await s.request('POST', '/_allauth/app/v1/auth/email/verify', {
    json: { key: mail[0].key },
    headers: { ...french, 'x-session-token': token },
  });
  assert.equal(verified.status, 200);
  const me = (await api('GET', '/api/accounts/me/', token)).json;
  assert.equal(me.language, 'fr');
  assert.equal(me.profession.name, 'Psychologue');
  const notices = (await api('GET', '/api/notices/', token)).json;
  assert.deepEqual(
    notices.notifications.map((n) => n.title),
    ['Bienvenue sur Nuvra'],
  );
  // The demo account speaks English until its language is changed.
  const demo = await demoToken();
  assert.equal((await api('GET', '/api/accounts/me/', demo)).json.profession.name, 'Psychologist');
  assert.equal((await api('PATCH', '/api/accounts/me/', demo, { language: 'fr' })).status, 200);
  assert.equal((await api('GET', '/api/accounts/me/', demo)).json.profession.name, 'Psychologue');
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});
