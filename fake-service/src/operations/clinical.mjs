// The clinical workspace's operations: patients (list, create, record, identity, notes,
// context, delete) and sessions of the current path (list, create, detail, dashboard figures).
// Notes, report sections and record exports of the same sessions are in documents.mjs.
// Another practitioner's records are unknown here: 404, as for a UUID that names nothing.
import { error, json } from '../http_util.mjs';
import { DEFAULT_GENERATION } from '../session_life.mjs';
import { signedIn } from './json_api.mjs';

const NOT_FOUND = () => error(404, 'not_found', 'Not found.');

/** One page of `items`: a page past the last is an empty list, not an error. */
function paged(ctx, items, defaultSize, view) {
  const page = Number(ctx.query.get('page') ?? 1);
  const size = Number(ctx.query.get('page_size') ?? defaultSize);
  const link = (n) => {
    const q = new URLSearchParams(ctx.query);
    q.set('page', String(n));
    return `${ctx.path}?${q}`;
  };
  const start = (page - 1) * size;
  return {
    results: items.slice(start, start + size).map(view),
    count: items.length,
    next: start + size < items.length ? link(page + 1) : null,
    previous: page > 1 ? link(page - 1) : null,
  };
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
function realDate(text) {
  const m = DATE.exec(text);
  if (!m) return null;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]) ? d : null;
}

const TEXT_FIELDS = ['first_name', 'last_name', 'email', 'phone_number', 'city', 'address', 'misc'];

/** Field errors of an identity body as the service words them; `partial` for a PATCH. */
function identityErrors(body, partial) {
  const errors = [];
  for (const field of ['first_name', 'last_name']) {
    if ((!partial || field in body) && !String(body[field] ?? '').trim()) errors.push({ field, message: 'This field may not be blank.' });
  }
  if (body.email) {
    const email = String(body.email).trim();
    const at = email.indexOf('@');
    if (at <= 0 || at !== email.lastIndexOf('@')) errors.push({ field: 'email', message: 'Enter a valid email address.' });
    if (at > 0 && !email.slice(at + 1).includes('.')) errors.push({ field: 'email', message: 'The domain needs a dot.' });
  }
  if (body.date_of_birth !== undefined && body.date_of_birth !== null) {
    const date = realDate(String(body.date_of_birth));
    if (!date) errors.push({ field: 'date_of_birth', message: 'Date has wrong format. Use YYYY-MM-DD.' });
    else if (date.getTime() > Date.now()) errors.push({ field: 'date_of_birth', message: 'The date of birth cannot be in the future.' });
  }
  return errors;
}

const invalid = (errors) => json(400, { code: 'validation_error', message: 'Invalid input.', errors });

/** The stored form of identity fields: texts trimmed, "" and null kept as clearing values. */
function identityFields(body) {
  const out = {};
  for (const field of TEXT_FIELDS) if (field in body) out[field] = String(body[field]).trim();
  if ('sex' in body) out.sex = body.sex;
  if ('date_of_birth' in body) out.date_of_birth = body.date_of_birth === null || body.date_of_birth === '' ? null : body.date_of_birth;
  return out;
}

// The handler of an operation on one of the caller's patients.
const ownPatient = (handler) =>
  signedIn((ctx, user) => {
    const patient = ctx.service.clinical.patient(user, ctx.params.uuid);
    return patient ? handler(ctx, user, patient) : NOT_FOUND();
  });

// The handler of an operation on one of the caller's sessions.
const ownSession = (handler) =>
  signedIn((ctx, user) => {
    const session = ctx.service.clinical.session(user, ctx.params.session_uuid);
    return session ? handler(ctx, user, session) : NOT_FOUND();
  });

export const operations = {
  listPatients: signedIn((ctx, user) => {
    const { clinical } = ctx.service;
    const list = clinical.patients(user, ctx.query.get('search') ?? '');
    return json(
      200,
      paged(ctx, list, 12, (p) => clinical.patientListView(user, p)),
    );
  }),

  createPatient: signedIn((ctx, user) => {
    const errors = identityErrors(ctx.json, false);
    if (errors.length) return invalid(errors);
    const patient = ctx.service.clinical.addPatient(user, identityFields(ctx.json));
    return json(201, ctx.service.clinical.patientView(user, patient));
  }),

  getPatient: ownPatient((ctx, user, patient) => json(200, ctx.service.clinical.patientView(user, patient))),

  deletePatient: ownPatient((ctx, user, patient) => {
    const { clinical } = ctx.service;
    if (clinical.busy(user, patient)) return error(409, 'conflict', 'Processing or a capture is still running for this patient.');
    clinical.deletePatient(user, patient);
    return { status: 204, headers: {} };
  }),

  updatePatientInfo: ownPatient((ctx, user, patient) => {
    const errors = identityErrors(ctx.json, true);
    if (errors.length) return invalid(errors);
    Object.assign(patient, identityFields(ctx.json));
    return json(200, ctx.service.clinical.patientView(user, patient));
  }),

  updatePatientManualNotes: ownPatient((ctx, user, patient) => {
    patient.manual_notes = ctx.json.manual_notes;
    return json(200, { manual_notes: patient.manual_notes });
  }),

  getPatientContext: ownPatient((ctx, user, patient) => json(200, { content: patient.context })),

  listSessionsV3: signedIn((ctx, user) => {
    const { clinical } = ctx.service;
    const patientUuid = ctx.query.get('patient');
    if (patientUuid && !clinical.patient(user, patientUuid)) return NOT_FOUND();
    return json(
      200,
      paged(ctx, clinical.sessions(user, patientUuid), 25, (s) => clinical.sessionListView(user, s)),
    );
  }),

  createSessionV3: signedIn((ctx, user) => {
    const { clinical } = ctx.service;
    const patient = clinical.patient(user, ctx.json.patient_uuid);
    if (!patient) return NOT_FOUND();
    const session = clinical.addSession(user, {
      patient_uuid: patient.uuid,
      title: `Session with ${patient.first_name} ${patient.last_name}`,
    });
    return json(201, clinical.sessionView(user, session));
  }),

  getDashboardSummary: signedIn((ctx, user) => json(200, ctx.service.clinical.summary(user))),

  getSessionV3: signedIn((ctx, user) => {
    const session = ctx.service.clinical.session(user, ctx.params.session_uuid);
    if (!session) return NOT_FOUND();
    // Each read is one step of a running generation (session_life.mjs).
    ctx.service.life.advance(session);
    return json(200, ctx.service.clinical.sessionView(user, session));
  }),

  deleteSessionV3: ownSession((ctx, user, session) => {
    const { clinical } = ctx.service;
    if (clinical.hasActiveCapture(session)) return error(409, 'conflict', 'A capture of this session is still active.');
    clinical.deleteSession(user, session);
    return { status: 204, headers: {} };
  }),

  updateSessionV3Title: ownSession((ctx, user, session) => {
    const title = String(ctx.json.title).trim();
    if (!title) return invalid([{ field: 'title', message: 'This field may not be blank.' }]);
    Object.assign(session, { title, title_source: 'user' });
    return json(200, { title: session.title, title_source: session.title_source });
  }),

  generateSessionV3Report: ownSession((ctx, user, session) => {
    const started = ctx.service.life.generate(session);
    if (!started) return error(409, 'conflict', 'A report is already being generated, or nothing changed since the last one.');
    return json(200, ctx.service.clinical.sessionView(user, started));
  }),
};

// Control API: /__control/clinical/… reads and scripts a user's practice (the demo's by default).
export function handleClinicalControl(service, method, path, query, data) {
  if (!path.startsWith('/__control/clinical/')) return null;
  const email = data.email ?? query.get('email') ?? service.accounts.demo.email;
  const user = service.accounts.byEmail(email);
  if (!user) return error(404, 'unknown_user', email);
  const { clinical } = service;
  const rest = path.slice('/__control/clinical/'.length);
  const ms = (value) => (typeof value === 'string' ? Date.parse(value) : value);
  if (method === 'GET' && rest === 'practice') {
    const practice = clinical.of(user);
    return json(200, {
      patients: practice.patients.map((p) => ({ ...p })),
      sessions: practice.sessions.map((s) => ({ ...s, created_at: new Date(s.created_at).toISOString() })),
    });
  }
  if (method === 'PUT' && rest === 'practice') {
    // Replaces the practice: { patients: [...], sessions: [...] } with the stored fields.
    const practice = clinical.of(user);
    practice.patients = [];
    practice.sessions = [];
    for (const p of data.patients ?? []) clinical.addPatient(user, p);
    for (const s of data.sessions ?? []) clinical.addSession(user, { ...s, created_at: ms(s.created_at ?? Date.now()) });
    return json(200, { patients: practice.patients.length, sessions: practice.sessions.length });
  }
  let found = /^patients\/([^/]+)$/.exec(rest);
  if (found && method === 'PATCH') {
    const patient = clinical.patient(user, found[1]);
    if (!patient) return error(404, 'patient_not_found');
    Object.assign(patient, data.fields ?? {});
    return json(200, clinical.patientView(user, patient));
  }
  found = /^sessions\/([^/]+)$/.exec(rest);
  if (found && method === 'PATCH') {
    const session = clinical.session(user, found[1]);
    if (!session) return error(404, 'session_not_found');
    const fields = { ...(data.fields ?? {}) };
    if (fields.created_at !== undefined) fields.created_at = ms(fields.created_at);
    Object.assign(session, fields);
    return json(200, clinical.sessionView(user, session));
  }
  if (rest === 'generation' && (method === 'GET' || method === 'PUT')) {
    // How the next generations go: { outcome, processingPolls, finalizeMs } (session_life.mjs).
    if (method === 'PUT') service.life.script = { ...DEFAULT_GENERATION, ...data };
    return json(200, service.life.script);
  }
  if (method === 'POST' && rest === 'sessions') {
    const fields = { ...(data.fields ?? {}) };
    if (fields.created_at !== undefined) fields.created_at = ms(fields.created_at);
    return json(201, clinical.sessionView(user, clinical.addSession(user, fields)));
  }
  return error(404, 'unknown_control_endpoint', `${method} ${path}`);
}
