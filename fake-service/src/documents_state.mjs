// The workspace documents of each user, in memory: patients and their sessions (notes and
// report sections, the fields the notes editor saves to) and record export jobs with the
// document each produces. Every user starts with the same seeded patients and sessions,
// under fixed UUIDs, so a test or a person can open them by address.
import { randomUUID } from 'node:crypto';
import { DOCX_TYPE, PDF_TYPE, makeDocx, makePdf } from './export_documents.mjs';

export const SEED = Object.freeze({
  patient: '0a7e1e00-0000-4000-8000-000000000001',
  otherPatient: '0a7e1e00-0000-4000-8000-000000000002',
  // The patient's sessions, newest first; the first has notes and a report.
  session: (n) => `5e551000-0000-4000-8000-${String(n).padStart(12, '0')}`,
  sessionCount: 13,
  unassignedSession: '5e551000-0000-4000-8000-000000000099',
});

const DAY_MS = 24 * 3600 * 1000;
const SEED_NOTES = '## Presenting concerns\n\nSleep has improved since the last session.\n\n- Practising the breathing exercise daily\n- Fewer late-night worries\n';
const SEED_REPORT = () => ({
  concise_summary: 'Sleep is improving; the breathing exercise helps.',
  detailed_summary: 'The patient reports better sleep and practises the breathing exercise every evening.',
  next_session_topics: '- Review the sleep diary\n- Plan a gradual return to sport',
  concise_summary_is_custom: false, detailed_summary_is_custom: false, next_session_topics_is_custom: false,
});

export const DEFAULT_EXPORT_SCRIPT = Object.freeze({
  // ready | failed | document_too_large | stuck (never leaves "processing")
  outcome: 'ready',
  // the poll (GET of the job) that first sees the final status
  readyAfterPolls: 2,
  ttlMs: 3600 * 1000,
  // overrides of the download's metadata, for the front end's checks
  filename: null, contentType: null, contentDisposition: null,
});

function seedDocuments(now = Date.now()) {
  const patients = new Map();
  const sessions = new Map();
  patients.set(SEED.patient, { uuid: SEED.patient, first_name: 'Camille', last_name: 'Martin' });
  patients.set(SEED.otherPatient, { uuid: SEED.otherPatient, first_name: 'Louis', last_name: 'Bernard' });
  const base = Date.UTC(2026, 10, 30, 9, 30);
  for (let n = 1; n <= SEED.sessionCount; n++) {
    sessions.set(SEED.session(n), {
      uuid: SEED.session(n), title: `Session ${SEED.sessionCount + 1 - n}`, title_source: 'manual',
      created_at: new Date(base - (n - 1) * 7 * DAY_MS).toISOString(), patient: SEED.patient,
      notes: { content: n === 1 ? SEED_NOTES : '', updated_at: null },
      report: n === 1 ? SEED_REPORT() : null,
    });
  }
  sessions.set(SEED.unassignedSession, {
    uuid: SEED.unassignedSession, title: 'Untitled session', title_source: 'generated',
    created_at: new Date(now - DAY_MS).toISOString(), patient: null, notes: { content: '', updated_at: null }, report: null,
  });
  return { patients, sessions };
}

const slug = (text) => text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'record';

export class Documents {
  constructor() {
    this.reset();
  }

  reset() {
    this.users = new Map(); // user id -> { patients, sessions }
    this.exports = new Map(); // export uuid -> job
    this.exportScript = { ...DEFAULT_EXPORT_SCRIPT };
  }

  of(user) {
    let entry = this.users.get(user.id);
    if (!entry) {
      entry = seedDocuments();
      this.users.set(user.id, entry);
    }
    return entry;
  }

  patientRef(entry, uuid) {
    const p = uuid ? entry.patients.get(uuid) : undefined;
    return p ? { uuid: p.uuid, first_name: p.first_name, last_name: p.last_name } : null;
  }

  summary(entry, s) {
    return { uuid: s.uuid, title: s.title, created_at: s.created_at, patient: this.patientRef(entry, s.patient) };
  }

  detail(entry, s) {
    return {
      ...this.summary(entry, s), title_source: s.title_source, is_demo: false,
      notes: { ...s.notes }, report: s.report ? { ...s.report } : null,
      report_status: s.report ? 'ready' : 'none', can_generate_report: false, report_inputs_changed: false, recordings: [],
    };
  }

  /** Sessions newest first, optionally one patient's. */
  list(user, patient) {
    const entry = this.of(user);
    return [...entry.sessions.values()].filter((s) => !patient || s.patient === patient)
      .sort((a, b) => b.created_at.localeCompare(a.created_at)).map((s) => this.summary(entry, s));
  }

  // ---- export jobs ----

  /** { job } or { status, code, message } for a request the service refuses. */
  createExport(user, request, now = Date.now()) {
    const entry = this.of(user);
    const refuse = (status, code, message) => ({ status, code, message });
    let sessions;
    let subject;
    if (request.session_uuid !== undefined) {
      const s = entry.sessions.get(request.session_uuid);
      if (!s) return refuse(404, 'not_found', 'No such session.');
      if (request.session_scope !== 'none' || request.session_uuids.length) return refuse(400, 'validation_error', 'A session export takes no session scope.');
      sessions = [s];
      subject = `session-${s.created_at.slice(0, 10)}`;
    } else {
      const p = entry.patients.get(request.patient_uuid);
      if (!p) return refuse(404, 'not_found', 'No such patient.');
      const own = [...entry.sessions.values()].filter((s) => s.patient === p.uuid).sort((a, b) => b.created_at.localeCompare(a.created_at));
      if (request.session_scope === 'selected') {
        if (!request.session_uuids.length) return refuse(400, 'validation_error', 'Select at least one session.');
        if (request.session_uuids.some((id) => !own.some((s) => s.uuid === id))) return refuse(400, 'validation_error', 'A selected session does not belong to this patient.');
        sessions = own.filter((s) => request.session_uuids.includes(s.uuid));
      } else {
        if (request.session_uuids.length) return refuse(400, 'validation_error', 'Sessions are selected only with the scope "selected".');
        sessions = request.session_scope === 'all' ? own : [];
      }
      subject = `record-${slug(`${p.last_name} ${p.first_name}`)}`;
    }
    const script = { ...this.exportScript };
    const lines = [`Nuvra export (${request.language}, ${request.timezone_name})`, ''];
    for (const s of sessions) {
      lines.push(s.title, s.created_at.slice(0, 10), ...s.notes.content.split('\n'), '');
    }
    if (request.patient_uuid) lines.unshift(`Patient: ${entry.patients.get(request.patient_uuid).first_name} ${entry.patients.get(request.patient_uuid).last_name}`);
    const ext = request.file_format;
    const bytes = ext === 'pdf' ? makePdf(lines) : makeDocx(lines);
    const job = {
      uuid: randomUUID(), user: user.id, request, status: 'pending', polls: 0, createdAt: now, script,
      error_code: null, bytes,
      contentType: script.contentType ?? (ext === 'pdf' ? PDF_TYPE : DOCX_TYPE),
      filename: script.filename ?? `nuvra-${subject}.${ext}`,
    };
    this.exports.set(job.uuid, job);
    return { job };
  }

  job(user, uuid) {
    const job = this.exports.get(uuid);
    return job && job.user === user.id ? job : undefined;
  }

  /** One status poll: the job moves on by the script. */
  poll(job) {
    job.polls += 1;
    if (job.status === 'ready' || job.status === 'failed') return job;
    const { outcome, readyAfterPolls } = job.script;
    if (outcome === 'stuck' || job.polls < readyAfterPolls) {
      job.status = 'processing';
    } else if (outcome === 'ready') {
      job.status = 'ready';
    } else {
      job.status = 'failed';
      job.error_code = outcome === 'document_too_large' ? 'document_too_large' : 'render_failed';
    }
    return job;
  }

  view(job) {
    return {
      uuid: job.uuid, status: job.status, error_code: job.error_code, file_format: job.request.file_format,
      created_at: new Date(job.createdAt).toISOString(), expires_at: new Date(job.createdAt + job.script.ttlMs).toISOString(),
    };
  }

  controlView(job) {
    return { ...this.view(job), request: job.request, polls: job.polls, filename: job.filename, contentType: job.contentType, byteLength: job.bytes.length, bytesBase64: job.bytes.toString('base64') };
  }
}
