import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { inflateRawSync } from 'node:zlib';
import { start } from './helpers.mjs';
import { SEED } from '../src/clinical_state.mjs';
import { crc32, makePdf } from '../src/export_documents.mjs';
import { pdfText } from './pdf_text.mjs';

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
let token;
const api = (method, path, json) =>
  s.request(method, path, { json, headers: { ...jsonHeaders, 'x-desktop-version': '0.5.2', 'x-session-token': token } });

beforeEach(async () => {
  const demo = (await s.control('GET', 'accounts/demo')).json;
  token = (await s.request('POST', '/_allauth/app/v1/auth/login', { json: demo, headers: jsonHeaders })).json.meta.session_token;
});

const request = (fields) => ({
  file_format: 'pdf',
  session_scope: 'none',
  session_uuids: [],
  language: 'en',
  timezone_name: 'Europe/Paris',
  ...fields,
});
const noViolations = async () => assert.deepEqual((await s.control('GET', 'violations')).json.violations, []);

// The entries of a ZIP read back through its central directory.
function unzip(buffer) {
  const end = buffer.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  const count = buffer.readUInt16LE(end + 10);
  let at = buffer.readUInt32LE(end + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    const nameLength = buffer.readUInt16LE(at + 28);
    const name = buffer.subarray(at + 46, at + 46 + nameLength).toString();
    const offset = buffer.readUInt32LE(at + 42);
    const packed = buffer.readUInt32LE(at + 20);
    const local = offset + 30 + buffer.readUInt16LE(offset + 26);
    const data = inflateRawSync(buffer.subarray(local, local + packed));
    assert.equal(crc32(data), buffer.readUInt32LE(at + 16), `${name} checksum`);
    entries.push({ name, data: data.toString() });
    at += 46 + nameLength;
  }
  return entries;
}

test('notes and report sections save and read back; the report takes exactly one section', async () => {
  const uuid = SEED.session(1);
  const saved = await api('PATCH', `/api/v3/sessions/${uuid}/notes/`, { content: '**New** notes' });
  assert.equal(saved.status, 200);
  assert.equal(saved.json.content, '**New** notes');
  const detail = (await api('GET', `/api/v3/sessions/${uuid}/`)).json;
  assert.equal(detail.notes.content, '**New** notes');
  const report = await api('PATCH', `/api/v3/sessions/${uuid}/report/`, { next_session_topics: '- Sleep' });
  assert.equal(report.status, 200);
  assert.equal(report.json.next_session_topics, '- Sleep');
  assert.equal(report.json.next_session_topics_is_custom, true);
  for (const [body, status] of [
    [{ concise_summary: 'a', detailed_summary: 'b' }, 400],
    [{}, 400],
    [{ notes: 'x' }, 400],
  ])
    assert.equal((await api('PATCH', `/api/v3/sessions/${uuid}/report/`, body)).status, status, JSON.stringify(body));
  assert.equal((await api('PATCH', `/api/v3/sessions/${SEED.session(2)}/report/`, { concise_summary: 'x' })).status, 409);
  assert.equal((await api('PATCH', '/api/v3/sessions/nope/notes/', { content: '' })).status, 404);
  await noViolations();
});

test('a patient’s sessions come ten to a page, newest first, with next links', async () => {
  const first = (await api('GET', `/api/v3/sessions/?patient=${SEED.patient}&page=1&page_size=10`)).json;
  assert.equal(first.count, SEED.sessionCount);
  assert.equal(first.results.length, 10);
  assert.equal(first.results[0].uuid, SEED.session(1));
  assert.ok(first.next);
  const second = (await api('GET', `/api/v3/sessions/?patient=${SEED.patient}&page=2&page_size=10`)).json;
  assert.equal(second.results.length, 3);
  assert.equal(second.next, null);
  assert.equal((await api('GET', `/api/v3/sessions/?patient=${SEED.otherPatient}&page=1&page_size=10`)).json.count, 0);
  assert.equal((await api('GET', '/api/v3/sessions/?page=0')).status, 400);
  await noViolations();
});

test('a PDF export draws every character of its lines, in embedded fonts, on as many pages as they take', () => {
  for (const [what, lines] of [
    ['dashes, ligatures and typographic quotes', ['Séance — suivi', 'Œuvre, cœur et sœur : « très bien »', 'D’Aubigné-Lefèvre – 3 ½ h…']],
    // (A glyph is read back as the characters it was first drawn for: ❤ and ❤️ share one.)
    ['emoji, one with a variation selector', ['Mood 😀 then 🙂', 'Thanks 👍 🎉 🥰 🫠', 'Love ❤️']],
    ['Greek, Cyrillic, symbols and the PDF syntax’s own characters', ['Ψυχή, душа', '€ £ ¥ ✓ → ≤ ≥ ±', 'Braces (a) [b] <c> \\ %d']],
    ['more lines than a page holds', Array.from({ length: 120 }, (_, i) => `Line ${i + 1} — ligne ${i + 1}`)],
  ]) {
    const { lines: shown, notdef, pages } = pdfText(makePdf(lines));
    assert.deepEqual(shown, lines, what);
    assert.equal(notdef, 0, `${what}: drawn as a missing glyph`);
    if (lines.length > 60) assert.ok(pages > 1, `${what}: ${pages} page`);
  }
  const pdf = makePdf(['Sleep 😀']).toString('latin1');
  assert.match(pdf, /\/FontFile2 /, 'the fonts are embedded');
  assert.doesNotMatch(pdf, /\/WinAnsiEncoding/);
});

test('an export job is pending, processing, then ready; the download is the produced document', async () => {
  for (const [format, type, magic] of [
    ['pdf', 'application/pdf', '%PDF-'],
    ['docx', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'PK\x03\x04'],
  ]) {
    const created = await api('POST', '/api/record-exports/', request({ session_uuid: SEED.session(1), file_format: format }));
    assert.equal(created.status, 201);
    assert.equal(created.json.status, 'pending');
    const id = created.json.uuid;
    assert.equal((await api('GET', `/api/record-exports/${id}/download/`)).status, 409);
    assert.equal((await api('GET', `/api/record-exports/${id}/`)).json.status, 'processing');
    assert.equal((await api('GET', `/api/record-exports/${id}/`)).json.status, 'ready');
    const file = await api('GET', `/api/record-exports/${id}/download/`);
    assert.equal(file.status, 200);
    assert.equal(file.headers['content-type'], type);
    assert.equal(file.headers['content-disposition'], `attachment; filename="nuvra-session-2026-11-30.${format}"`);
    assert.equal(file.body.subarray(0, magic.length).toString('latin1'), magic);
    const kept = (await s.control('GET', 'record-exports')).json.exports.find((e) => e.uuid === id);
    assert.equal(Buffer.from(kept.bytesBase64, 'base64').equals(file.body), true);
    if (format === 'pdf') {
      const text = file.body.toString('latin1');
      assert.match(pdfText(file.body).lines.join('\n'), /Sleep has improved/);
      // The cross-reference table points at each object.
      const xref = Number(/startxref\n(\d+)/.exec(text)[1]);
      assert.equal(text.slice(xref, xref + 4), 'xref');
      for (const [, offset, n] of [...text.slice(xref).matchAll(/(\d{10}) 00000 n /g)].map((m, i) => [m, Number(m[1]), i + 1]))
        assert.equal(text.slice(offset, offset + `${n} 0 obj`.length), `${n} 0 obj`);
    } else {
      const entries = unzip(file.body);
      assert.deepEqual(
        entries.map((e) => e.name),
        ['[Content_Types].xml', '_rels/.rels', 'word/document.xml'],
      );
      assert.match(entries[2].data, /Sleep has improved/);
    }
  }
  await noViolations();
});

test('scripted outcomes: failed, too large, stuck, expired, odd metadata', async () => {
  const run = async (script, polls) => {
    await s.control('PUT', 'record-exports/script', script);
    const id = (await api('POST', '/api/record-exports/', request({ patient_uuid: SEED.patient, session_scope: 'all' }))).json.uuid;
    let job;
    for (let i = 0; i < polls; i++) job = (await api('GET', `/api/record-exports/${id}/`)).json;
    return { id, job };
  };
  assert.deepEqual(pick((await run({ outcome: 'document_too_large', readyAfterPolls: 1 }, 1)).job), {
    status: 'failed',
    error_code: 'document_too_large',
  });
  assert.deepEqual(pick((await run({ outcome: 'failed', readyAfterPolls: 1 }, 1)).job), { status: 'failed', error_code: 'render_failed' });
  assert.deepEqual(pick((await run({ outcome: 'stuck' }, 5)).job), { status: 'processing', error_code: null });
  const expired = await run({ readyAfterPolls: 1, ttlMs: -1 }, 1);
  assert.equal((await api('GET', `/api/record-exports/${expired.id}/download/`)).status, 410);
  const odd = await run(
    { readyAfterPolls: 1, filename: 'nuvra-Record.pdf', contentDisposition: 'attachment; filename="x.pdf"; filename*=UTF-8\'\'x.pdf' },
    1,
  );
  const file = await api('GET', `/api/record-exports/${odd.id}/download/`);
  assert.equal(file.headers['content-disposition'], 'attachment; filename="x.pdf"; filename*=UTF-8\'\'x.pdf');
  await noViolations();
});

function pick(job) {
  return { status: job.status, error_code: job.error_code };
}

test('export requests the service refuses', async () => {
  const cases = [
    ['both uuids', request({ session_uuid: SEED.session(1), patient_uuid: SEED.patient }), 400],
    ['no uuid', request({}), 400],
    ['unknown format', request({ session_uuid: SEED.session(1), file_format: 'odt' }), 400],
    ['unknown language', request({ session_uuid: SEED.session(1), language: 'de' }), 400],
    ['session with a scope', request({ session_uuid: SEED.session(1), session_scope: 'all' }), 400],
    ['selected, none given', request({ patient_uuid: SEED.patient, session_scope: 'selected' }), 400],
    [
      'selected, another patient’s',
      request({ patient_uuid: SEED.patient, session_scope: 'selected', session_uuids: [SEED.unassignedSession] }),
      400,
    ],
    ['uuids without "selected"', request({ patient_uuid: SEED.patient, session_scope: 'all', session_uuids: [SEED.session(1)] }), 400],
    ['unknown session', request({ session_uuid: 'nope' }), 404],
    ['unknown patient', request({ patient_uuid: 'nope' }), 404],
  ];
  for (const [name, body, status] of cases) {
    const r = await api('POST', '/api/record-exports/', body);
    assert.equal(r.status, status, name);
    assert.equal(typeof r.json.message, 'string', name);
  }
  const ok = await api(
    'POST',
    '/api/record-exports/',
    request({ patient_uuid: SEED.patient, session_scope: 'selected', session_uuids: [SEED.session(2), SEED.session(12)] }),
  );
  assert.equal(ok.status, 201);
  assert.equal((await api('GET', '/api/record-exports/nope/')).status, 404);
  // Another user's job is not found.
  await s.control('POST', 'accounts/users', { email: 'other@nuvra.example', password: 'other-pass-1234' });
  token = (
    await s.request('POST', '/_allauth/app/v1/auth/login', {
      json: { email: 'other@nuvra.example', password: 'other-pass-1234' },
      headers: jsonHeaders,
    })
  ).json.meta.session_token;
  assert.equal((await api('GET', `/api/record-exports/${ok.json.uuid}/`)).status, 404);
  await noViolations();
});

test('one store: the fixed records are in the workspace, and a session it creates takes notes and exports', async () => {
  const patients = (await api('GET', '/api/patients/?search=lemaire')).json.results;
  assert.deepEqual(
    patients.map((p) => p.uuid),
    [SEED.patient],
  );
  const all = (await api('GET', '/api/v3/sessions/?page_size=100')).json;
  assert.equal(all.results.find((x) => x.uuid === SEED.unassignedSession).patient, null);
  assert.equal((await api('GET', '/api/v3/sessions/dashboard-summary/')).json.sessions_total_count, all.count);
  const created = (await api('POST', '/api/v3/sessions/', { patient_uuid: SEED.otherPatient })).json;
  assert.equal((await api('PATCH', `/api/v3/sessions/${created.uuid}/notes/`, { content: 'First contact.' })).status, 200);
  const detail = (await api('GET', `/api/v3/sessions/${created.uuid}/`)).json;
  assert.equal(detail.notes.content, 'First contact.');
  assert.equal(typeof detail.notes.updated_at, 'string');
  assert.equal((await api('PATCH', `/api/v3/sessions/${created.uuid}/report/`, { concise_summary: 'x' })).status, 409);
  const job = await api(
    'POST',
    '/api/record-exports/',
    request({ patient_uuid: SEED.otherPatient, session_scope: 'selected', session_uuids: [created.uuid] }),
  );
  assert.equal(job.status, 201);
  const kept = (await s.control('GET', 'record-exports')).json.exports.find((e) => e.uuid === job.json.uuid);
  assert.equal(kept.filename, 'nuvra-record-perrin-pierre.pdf');
  assert.match(pdfText(Buffer.from(kept.bytesBase64, 'base64')).lines.join('\n'), /First contact\./);
  // A deleted patient takes its sessions along: they take no more notes nor exports.
  assert.equal((await api('DELETE', `/api/patients/${SEED.otherPatient}/`)).status, 204);
  assert.equal((await api('PATCH', `/api/v3/sessions/${created.uuid}/notes/`, { content: '' })).status, 404);
  assert.equal((await api('POST', '/api/record-exports/', request({ session_uuid: created.uuid }))).status, 404);
  await noViolations();
});
