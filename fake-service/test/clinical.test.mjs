import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { desktopApi, jsonHeaders, start } from './helpers.mjs';
import { Clinical } from '../src/clinical_state.mjs';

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

test('the seeded practice: dozens of patients, sessions from today to weeks ago, reports in progress', async () => {
  const token = await demoToken();
  const patients = (await api('GET', '/api/patients/?page_size=100', token)).json;
  assert.ok(patients.count >= 30, `patients: ${patients.count}`);
  assert.ok(patients.results.some((p) => p.is_demo));
  assert.ok(patients.results.some((p) => p.date_of_birth === null));
  const names = patients.results.map((p) => p.last_name);
  assert.deepEqual(
    names,
    [...names].sort((a, b) => a.normalize('NFD').localeCompare(b.normalize('NFD'))),
  );
  const sessions = (await api('GET', '/api/v3/sessions/?page_size=100', token)).json;
  const ages = sessions.results.map((x) => (Date.now() - Date.parse(x.created_at)) / 86400000);
  assert.ok(ages.some((a) => a < 0.5) && ages.some((a) => a > 1 && a < 2) && ages.some((a) => a > 3 && a < 7) && ages.some((a) => a > 30));
  assert.deepEqual(
    ages,
    [...ages].sort((a, b) => a - b),
    'newest first',
  );
  assert.ok(sessions.results.some((x) => x.patient === null));
  const details = await Promise.all(sessions.results.slice(0, 6).map((x) => api('GET', `/api/v3/sessions/${x.uuid}/`, token)));
  assert.ok(details.some((d) => d.json.report_status === 'processing'));
  const summary = (await api('GET', '/api/v3/sessions/dashboard-summary/', token)).json;
  assert.equal(summary.patient_count, patients.count);
  assert.equal(summary.sessions_total_count, sessions.count);
  assert.ok(summary.capture_duration_total_ms > summary.capture_duration_this_week_ms);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

// Whole local days between two moments, as the sessions list counts them.
const localDaysBetween = (later, earlier) => {
  const midnight = (ms) => {
    const d = new Date(ms);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  };
  return Math.round((midnight(later) - midnight(earlier)) / 86400000);
};

test('the seeded practice has sessions today, yesterday and this week at any hour it is first read', () => {
  const cases = [
    ['just after midnight', new Date(2026, 11, 18, 0, 0, 30)],
    ['ten past midnight', new Date(2026, 11, 18, 0, 10)],
    ['before three', new Date(2026, 11, 18, 2, 59)],
    ['noon', new Date(2026, 11, 18, 12, 0)],
    ['the last second', new Date(2026, 11, 18, 23, 59, 59)],
    ['a Monday morning', new Date(2026, 11, 14, 0, 5)],
    ['the day clocks go forward in Europe', new Date(2027, 2, 28, 3, 30)],
    ['the day clocks go back in Europe', new Date(2027, 9, 31, 1, 30)],
  ];
  for (const [name, at] of cases) {
    const now = at.getTime();
    const { sessions } = new Clinical().of({ id: 1 }, now);
    const days = sessions.map((s) => localDaysBetween(now, s.created_at));
    assert.ok(
      sessions.every((s) => s.created_at <= now),
      `${name}: none in the future`,
    );
    const count = (test) => days.filter(test).length;
    assert.equal(
      count((d) => d === 0),
      3,
      `${name}: today`,
    );
    assert.equal(
      count((d) => d === 1),
      3,
      `${name}: yesterday`,
    );
    assert.equal(
      count((d) => d >= 2 && d <= 7),
      7,
      `${name}: this week`,
    );
    assert.ok(count((d) => d > 30) > 0, `${name}: weeks ago`);
    const recent = sessions.slice(0, 13).map((s) => s.created_at);
    assert.deepEqual(
      recent,
      [...recent].sort((a, b) => b - a),
      `${name}: the recent ones newest first, as seeded`,
    );
  }
});

test('pages: sizes, next links, a page past the end is empty; bad parameters are refused', async () => {
  const token = await demoToken();
  const first = (await api('GET', '/api/patients/?page=1&page_size=12', token)).json;
  assert.equal(first.results.length, 12);
  assert.match(first.next, /page=2/);
  assert.equal(first.previous, null);
  const last = Math.ceil(first.count / 12);
  const end = (await api('GET', `/api/patients/?page=${last}&page_size=12`, token)).json;
  assert.equal(end.next, null);
  const past = await api('GET', `/api/patients/?page=${last + 2}&page_size=12`, token);
  assert.equal(past.status, 200);
  assert.deepEqual(past.json.results, []);
  assert.equal(past.json.count, first.count);
  for (const bad of ['page=0', 'page=abc', 'page=2.5', 'page_size=0', 'page_size=101']) {
    const r = await api('GET', `/api/patients/?${bad}`, token);
    assert.equal(r.status, 400, bad);
    assert.equal(r.json.code, 'validation_error', bad);
  }
});

test('search: each word starts a first or last name, case and accents ignored', async () => {
  const token = await demoToken();
  const find = async (q) =>
    (await api('GET', `/api/patients/?search=${encodeURIComponent(q)}`, token)).json.results.map((p) => `${p.first_name} ${p.last_name}`);
  assert.deepEqual(await find('lefe'), ['Anna Lefebvre', 'Jules Lefèvre']);
  assert.deepEqual(await find('lefè'), ['Anna Lefebvre', 'Jules Lefèvre']);
  assert.deepEqual(await find('LEFEB'), ['Anna Lefebvre']);
  assert.deepEqual(await find('cam dur'), ['Camille Durand']);
  assert.deepEqual(await find('amille'), []);
});

test('search: a word finds a name part after a space, a hyphen or an apostrophe, accents, case and the apostrophe’s form ignored', async () => {
  const token = await demoToken();
  for (const [first_name, last_name] of [
    ['Élodie', 'D’Aubigné-Lefèvre'],
    ['Seán', "O'Brien"],
    ['Jean-Baptiste', 'de la Tour'],
  ])
    assert.equal((await api('POST', '/api/patients/', token, { first_name, last_name, sex: 'F' })).status, 201);
  const find = async (q) =>
    (await api('GET', `/api/patients/?search=${encodeURIComponent(q)}`, token)).json.results
      .map((p) => `${p.first_name} ${p.last_name}`)
      .filter((n) => /Aubigné|O'Brien|de la Tour/.test(n));
  for (const [query, found] of [
    ['Aubigné', ['Élodie D’Aubigné-Lefèvre']],
    ['aubigne', ['Élodie D’Aubigné-Lefèvre']],
    ["d'aubigné", ['Élodie D’Aubigné-Lefèvre']],
    ['D’AUB', ['Élodie D’Aubigné-Lefèvre']],
    ['aubigné-lef', ['Élodie D’Aubigné-Lefèvre']],
    ['lefevre elodie', ['Élodie D’Aubigné-Lefèvre']],
    ['brien', ["Seán O'Brien"]],
    ['O’Brien sean', ["Seán O'Brien"]],
    ['baptiste tour', ['Jean-Baptiste de la Tour']],
    ['la', ['Jean-Baptiste de la Tour']],
    ['ubigne', []],
    ['rien', []],
  ])
    assert.deepEqual(await find(query), found, query);
});

test('creating a patient: trimmed names, field errors named by field, two messages for one field', async () => {
  const token = await demoToken();
  const created = await api('POST', '/api/patients/', token, {
    first_name: '  Ada ',
    last_name: 'Lovelace',
    date_of_birth: '1990-02-03',
    sex: 'F',
    email: 'ada@example.org',
  });
  assert.equal(created.status, 201);
  assert.equal(created.json.first_name, 'Ada');
  assert.equal(created.json.record_update_status, 'up_to_date');
  assert.equal((await api('GET', `/api/patients/${created.json.uuid}/`, token)).json.email, 'ada@example.org');
  const blank = await api('POST', '/api/patients/', token, { first_name: '  ', last_name: 'X', email: 'a@b@c' });
  assert.equal(blank.status, 400);
  assert.equal(blank.json.code, 'validation_error');
  assert.deepEqual(
    blank.json.errors.map((e) => e.field),
    ['first_name', 'email', 'email'],
  );
  const date = await api('POST', '/api/patients/', token, { first_name: 'A', last_name: 'B', date_of_birth: '2023-02-30' });
  assert.deepEqual(
    date.json.errors.map((e) => e.field),
    ['date_of_birth'],
  );
  const schema = await api('POST', '/api/patients/', token, { first_name: 'A', last_name: 'B', sex: 'X', nickname: 'c' });
  assert.equal(schema.status, 400);
  assert.deepEqual(schema.json.errors.map((e) => e.field).sort(), ['nickname', 'sex']);
});

test('the record: identity edits clear fields with "" and null, notes, context, delete with its conflict', async () => {
  const token = await demoToken();
  const practice = (await s.control('GET', 'clinical/practice')).json;
  const camille = practice.patients.find((p) => p.first_name === 'Camille');
  const edited = await api('PATCH', `/api/patients/${camille.uuid}/info/`, token, {
    email: '',
    date_of_birth: null,
    sex: '',
    city: ' Paris ',
  });
  assert.equal(edited.status, 200);
  assert.equal(edited.json.email, '');
  assert.equal(edited.json.date_of_birth, null);
  assert.equal(edited.json.sex, '');
  assert.equal(edited.json.city, 'Paris');
  assert.equal((await api('PATCH', `/api/patients/${camille.uuid}/info/`, token, { last_name: ' ' })).json.errors[0].field, 'last_name');
  assert.equal(
    (await api('PATCH', `/api/patients/${camille.uuid}/manual-notes/`, token, { manual_notes: '# Hi' })).json.manual_notes,
    '# Hi',
  );
  assert.match((await api('GET', `/api/patients/${camille.uuid}/context/`, token)).json.content, /\n/);
  // Lucas has a report being made: deleting waits.
  const lucas = practice.patients.find((p) => p.first_name === 'Lucas');
  const busy = await api('DELETE', `/api/patients/${lucas.uuid}/`, token);
  assert.equal(busy.status, 409);
  assert.equal(busy.json.code, 'conflict');
  assert.equal((await api('DELETE', `/api/patients/${camille.uuid}/`, token)).status, 204);
  assert.equal((await api('GET', `/api/patients/${camille.uuid}/`, token)).status, 404);
  const left = (await api('GET', '/api/v3/sessions/?page_size=100', token)).json.results;
  assert.ok(left.every((x) => x.patient?.uuid !== camille.uuid));
});

test('sessions: a patient’s pages, creation for a patient, another account sees none of it', async () => {
  const token = await demoToken();
  const camille = (await api('GET', '/api/patients/?search=camille', token)).json.results[0];
  const strip = (await api('GET', `/api/v3/sessions/?patient=${camille.uuid}&page_size=10`, token)).json;
  assert.ok(strip.count > 20);
  assert.ok(strip.results.every((x) => x.patient.uuid === camille.uuid));
  const created = await api('POST', '/api/v3/sessions/', token, { patient_uuid: camille.uuid });
  assert.equal(created.status, 201);
  assert.equal(created.json.report_status, 'none');
  assert.equal(created.json.patient.uuid, camille.uuid);
  assert.equal((await api('GET', `/api/v3/sessions/?page_size=1`, token)).json.results[0].uuid, created.json.uuid);
  assert.equal((await api('POST', '/api/v3/sessions/', token, { patient_uuid: '00000000-0000-0000-0000-000000000000' })).status, 404);

  await s.control('POST', 'accounts/users', { email: 'other@nuvra.example', password: 'other-pass-1' });
  const other = await tokenOf({ email: 'other@nuvra.example', password: 'other-pass-1' });
  assert.equal((await api('GET', `/api/patients/${camille.uuid}/`, other)).status, 404);
  assert.equal((await api('GET', `/api/v3/sessions/${created.json.uuid}/`, other)).status, 404);
  assert.equal((await api('DELETE', `/api/patients/${camille.uuid}/`, other)).status, 404);
  assert.equal((await api('GET', `/api/v3/sessions/?patient=${camille.uuid}`, other)).status, 404);
  assert.equal((await api('POST', '/api/v3/sessions/', other, { patient_uuid: camille.uuid })).status, 404);
  assert.equal((await api('GET', '/api/patients/', undefined)).status, 401);
  assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);
});

test('the control API scripts records and sessions', async () => {
  const token = await demoToken();
  const { patients } = (await s.control('GET', 'clinical/practice')).json;
  await s.control('PATCH', `clinical/patients/${patients[0].uuid}`, { fields: { record_update_status: 'updating' } });
  assert.equal((await api('GET', `/api/patients/${patients[0].uuid}/`, token)).json.record_update_status, 'updating');
  await s.control('PUT', 'clinical/practice', { patients: [], sessions: [] });
  assert.equal((await api('GET', '/api/patients/', token)).json.count, 0);
  assert.deepEqual((await api('GET', '/api/v3/sessions/dashboard-summary/', token)).json, {
    patient_count: 0,
    sessions_total_count: 0,
    capture_duration_total_ms: 0,
    sessions_this_week_count: 0,
    capture_duration_this_week_ms: 0,
  });
});
