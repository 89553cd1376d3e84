// Record export jobs of each user, in memory, with the document each produces. The sessions
// and patients they render are the clinical store's (clinical_state.mjs), read when a job
// is created.
import { randomUUID } from 'node:crypto';
import { DOCX_TYPE, PDF_TYPE, makeDocx, makePdf } from './export_documents.mjs';

export const DEFAULT_EXPORT_SCRIPT = Object.freeze({
  // ready | failed | document_too_large | stuck (never leaves "processing")
  outcome: 'ready',
  // the poll (GET of the job) that first sees the final status
  readyAfterPolls: 2,
  ttlMs: 3600 * 1000,
  // overrides of the download's metadata, for the front end's checks
  filename: null,
  contentType: null,
  contentDisposition: null,
});

const slug = (text) =>
  text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '') || 'record';

export class Documents {
  /** `clinical`: the store of patients and sessions the exports render. */
  constructor(clinical) {
    this.clinical = clinical;
    this.reset();
  }

  reset() {
    this.exports = new Map(); // export uuid -> job
    this.exportScript = { ...DEFAULT_EXPORT_SCRIPT };
  }

  // ---- export jobs ----

  /** { job } or { status, code, message } for a request the service refuses. */
  createExport(user, request, now = Date.now()) {
    const { clinical } = this;
    const refuse = (status, code, message) => ({ status, code, message });
    const day = (s) => new Date(s.created_at).toISOString().slice(0, 10);
    let sessions;
    let subject;
    let patient;
    if (request.session_uuid !== undefined) {
      const s = clinical.session(user, request.session_uuid);
      if (!s) return refuse(404, 'not_found', 'No such session.');
      if (request.session_scope !== 'none' || request.session_uuids.length)
        return refuse(400, 'validation_error', 'A session export takes no session scope.');
      sessions = [s];
      subject = `session-${day(s)}`;
    } else {
      patient = clinical.patient(user, request.patient_uuid);
      if (!patient) return refuse(404, 'not_found', 'No such patient.');
      const own = clinical.sessions(user, patient.uuid);
      if (request.session_scope === 'selected') {
        if (!request.session_uuids.length) return refuse(400, 'validation_error', 'Select at least one session.');
        if (request.session_uuids.some((id) => !own.some((s) => s.uuid === id)))
          return refuse(400, 'validation_error', 'A selected session does not belong to this patient.');
        sessions = own.filter((s) => request.session_uuids.includes(s.uuid));
      } else {
        if (request.session_uuids.length) return refuse(400, 'validation_error', 'Sessions are selected only with the scope "selected".');
        sessions = request.session_scope === 'all' ? own : [];
      }
      subject = `record-${slug(`${patient.last_name} ${patient.first_name}`)}`;
    }
    const script = { ...this.exportScript };
    const lines = [`Nuvra export (${request.language}, ${request.timezone_name})`, ''];
    for (const s of sessions) {
      lines.push(s.title, day(s), ...s.notes.split('\n'), '');
    }
    if (patient) lines.unshift(`Patient: ${patient.first_name} ${patient.last_name}`);
    const ext = request.file_format;
    const bytes = ext === 'pdf' ? makePdf(lines) : makeDocx(lines);
    const job = {
      uuid: randomUUID(),
      user: user.id,
      request,
      status: 'pending',
      polls: 0,
      createdAt: now,
      script,
      error_code: null,
      bytes,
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
      uuid: job.uuid,
      status: job.status,
      error_code: job.error_code,
      file_format: job.request.file_format,
      created_at: new Date(job.createdAt).toISOString(),
      expires_at: new Date(job.createdAt + job.script.ttlMs).toISOString(),
    };
  }

  controlView(job) {
    return {
      ...this.view(job),
      request: job.request,
      polls: job.polls,
      filename: job.filename,
      contentType: job.contentType,
      byteLength: job.bytes.length,
      bytesBase64: job.bytes.toString('base64'),
    };
  }
}
