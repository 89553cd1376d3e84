import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { desktopApi, jsonHeaders, start } from './helpers.mjs';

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

const { api, tokenOf, demoToken } = desktopApi(() => s);
async function freshToken(email = 'new@nuvra.example') {
  await s.control('POST', 'accounts/users', { email, password: 'fresh-pass-1234', needs_profile_setup: true });
  return tokenOf({ email, password: 'fresh-pass-1234' });
}

const FR = [{ country_code: 'FR', subdivision_codes: [] }];
const setupBody = (preview, extra = {}) => ({
  first_name: ' Ada ',
  last_name: 'Lovelace',
  practice_language: 'fr',
  practice_jurisdictions: FR,
  profession_types: ['psychologue'],
  primary_profession_type: '',
  facet_selections: [{ type: 'courant', slug: 'tcc', custom_text: '' }],
  accepted_legal_terms: true,
  legal_acceptance_token: preview.acceptance_token,
  legal_locale_selections: preview.blocks.map((b) => ({ block_id: b.block_id, locale: b.selected_legal_locale })),
  ...extra,
});

test('a fresh account reaches only the setup until it is done; a second setup is a conflict', async () => {
  const token = await freshToken();
  for (const path of ['/api/accounts/me/', '/api/notices/', '/api/legal/status/', '/api/accounts/practice-profile/']) {
    const r = await api('GET', path, token);
    assert.equal(r.status, 403, path);
    assert.equal(r.json.code, 'profile_setup_required');
  }
  assert.equal((await api('GET', '/api/accounts/professions/', token)).status, 200);
  const preview = (
    await api('POST', '/api/legal/requirements/preview/', token, { practice_jurisdictions: FR, profession_codes: ['psychologue'] })
  ).json;
  assert.deepEqual(
    preview.blocks.map((b) => [b.block_id, b.documents.map((d) => d.change.kind), b.available_legal_locales]),
    [
      ['common', ['first_acceptance', 'first_acceptance'], ['en', 'fr']],
      ['country-FR', ['first_acceptance'], ['fr']],
    ],
  );
  // Unticked, or with another token: refused with the field that says why.
  const unticked = await api('POST', '/api/accounts/profile-setup/', token, setupBody(preview, { accepted_legal_terms: false }));
  assert.equal(unticked.status, 400);
  assert.equal(unticked.json.errors[0].field, 'accepted_legal_terms');
  const forged = await api('POST', '/api/accounts/profile-setup/', token, setupBody(preview, { legal_acceptance_token: 'x' }));
  assert.equal(forged.json.errors[0].field, 'legal_acceptance_token');
  const done = await api('POST', '/api/accounts/profile-setup/', token, setupBody(preview));
  assert.equal(done.status, 201);
  const me = (await api('GET', '/api/accounts/me/', token)).json;
  assert.equal(me.first_name, 'Ada');
  assert.equal((await api('GET', '/api/legal/status/', token)).json.is_up_to_date, true);
  const again = await api('POST', '/api/accounts/profile-setup/', token, setupBody(preview));
  assert.equal(again.status, 409);
  assert.equal(again.json.code, 'conflict');
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('a published version makes the demo’s status pending; the review accepts it and a stale token is refused', async () => {
  const token = await demoToken();
  assert.equal((await api('GET', '/api/legal/status/', token)).json.has_pending_acceptances, false);
  await s.control('POST', 'practice/publish', { code: 'terms', version: '3.1' });
  const status = (await api('GET', '/api/legal/status/', token)).json;
  assert.deepEqual([status.requires_action, status.has_pending_acceptances], [true, true]);
  const review = (await api('POST', '/api/legal/review/', token, {})).json;
  const terms = review.blocks[0].documents.find((d) => d.code === 'terms');
  assert.deepEqual(terms.change, { kind: 'updated', previous_version: '3.0' });
  assert.deepEqual(review.blocks[0].documents.find((d) => d.code === 'dpa').change, { kind: 'unchanged', previous_version: null });
  const selections = review.blocks.map((b) => ({ block_id: b.block_id, locale: b.selected_legal_locale }));
  // The set changed after the review was shown: the token no longer names it.
  await s.control('POST', 'practice/publish', { code: 'dpa', version: '2.2' });
  const stale = await api('POST', '/api/legal/review/accept/', token, {
    accepted_legal_terms: true,
    legal_acceptance_token: review.acceptance_token,
    legal_locale_selections: selections,
  });
  assert.equal(stale.status, 400);
  const fresh = (await api('POST', '/api/legal/review/', token, {})).json;
  const accepted = await api('POST', '/api/legal/review/accept/', token, {
    accepted_legal_terms: true,
    legal_acceptance_token: fresh.acceptance_token,
    legal_locale_selections: selections,
  });
  assert.equal(accepted.status, 200);
  assert.equal(accepted.json.is_up_to_date, true);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('referrals: own code, attach a colleague’s code once, pages of five', async () => {
  const demo = await demoToken();
  const status = (await api('GET', '/api/billing/referrals/status/', demo)).json;
  assert.match(status.referral_code, /^[0-9a-f-]{36}$/);
  const first = (await api('GET', '/api/billing/referrals/?page=1&page_size=5', demo)).json;
  const second = (await api('GET', '/api/billing/referrals/?page=2&page_size=5', demo)).json;
  assert.deepEqual([first.results.length, second.results.length, first.count], [5, 2, 7]);
  const other = await freshToken('colleague@nuvra.example');
  await s.control('PUT', 'practice/catalogue', { codes: [] });
  const preview = (
    await api('POST', '/api/legal/requirements/preview/', other, { practice_jurisdictions: FR, profession_codes: ['psychologue'] })
  ).json;
  assert.equal((await api('POST', '/api/accounts/profile-setup/', other, setupBody(preview, { accepted_legal_terms: true }))).status, 201);
  assert.equal((await api('POST', '/api/billing/referrals/attach/', other, { referral_code: 'nope' })).status, 400);
  const attached = await api('POST', '/api/billing/referrals/attach/', other, { referral_code: status.referral_code.toUpperCase() });
  assert.equal(attached.status, 200);
  assert.equal(attached.json.can_attach_referrer, false);
  assert.equal(attached.json.received_referral.welcome_status, 'pending');
  assert.equal((await api('POST', '/api/billing/referrals/code/', other)).status, 201);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});
