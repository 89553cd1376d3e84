// Session notes and report sections (what the notes editor saves) and record export jobs.
// The sessions are the clinical store's (clinical_state.mjs), as the workspace's own
// operations see them.
import { bytes, error, json } from '../http_util.mjs';
import { DEFAULT_EXPORT_SCRIPT } from '../documents_state.mjs';
import { signedIn } from './json_api.mjs';

const sessionOf = (ctx, user) => ctx.service.clinical.session(user, ctx.params.session_uuid);

export const operations = {
  updateSessionV3Notes: signedIn((ctx, user) => {
    const session = sessionOf(ctx, user);
    if (!session) return error(404, 'not_found', 'No such session.');
    session.notes = ctx.json.content;
    session.notes_updated_at = Date.now();
    ctx.service.life.notesSaved(session);
    return json(200, ctx.service.clinical.sessionView(user, session).notes);
  }),

  updateSessionV3Report: signedIn((ctx, user) => {
    const session = sessionOf(ctx, user);
    if (!session) return error(404, 'not_found', 'No such session.');
    if (!session.report) return error(409, 'report_unavailable', 'This session has no report yet.');
    const [field, value] = Object.entries(ctx.json)[0];
    session.report = { ...session.report, [field]: value, [`${field}_is_custom`]: true };
    return json(200, { ...session.report });
  }),

  createRecordExport: signedIn((ctx, user) => {
    const made = ctx.service.documents.createExport(user, ctx.json);
    if (!made.job) return error(made.status, made.code, made.message);
    return json(201, ctx.service.documents.view(made.job));
  }),

  getRecordExport: signedIn((ctx, user) => {
    const job = ctx.service.documents.job(user, ctx.params.export_uuid);
    if (!job) return error(404, 'not_found', 'No such export.');
    return json(200, ctx.service.documents.view(ctx.service.documents.poll(job)));
  }),

  downloadRecordExport: signedIn((ctx, user) => {
    const job = ctx.service.documents.job(user, ctx.params.export_uuid);
    if (!job) return error(404, 'not_found', 'No such export.');
    if (job.status !== 'ready') return error(409, 'export_not_ready', 'The document is not ready.');
    if (Date.now() > job.createdAt + job.script.ttlMs) return error(410, 'export_expired', 'The document has expired.');
    return bytes(200, job.bytes, {
      'content-type': job.contentType,
      'content-disposition': job.script.contentDisposition ?? `attachment; filename="${job.filename}"`,
      'cache-control': 'no-store',
    });
  }),
};

// Control API: /__control/documents/… and /__control/record-exports/…
export function handleDocumentsControl(service, route, query, data) {
  const docs = service.documents;
  if (route === 'GET /__control/record-exports') return json(200, { exports: [...docs.exports.values()].map((j) => docs.controlView(j)) });
  if (route === 'GET /__control/record-exports/script') return json(200, docs.exportScript);
  if (route === 'PUT /__control/record-exports/script') {
    docs.exportScript = { ...DEFAULT_EXPORT_SCRIPT, ...data };
    return json(200, docs.exportScript);
  }
  const found = /^(GET|PUT) \/__control\/documents\/sessions\/([^/]+)$/.exec(route);
  if (!found) return null;
  const email = data.email ?? query.get('email') ?? service.accounts.demo.email;
  const user = service.accounts.byEmail(email);
  if (!user) return error(404, 'unknown_user', email);
  const session = service.clinical.session(user, found[2]);
  if (!session) return error(404, 'not_found', found[2]);
  if (found[1] === 'PUT') {
    if (data.notes !== undefined) Object.assign(session, { notes: data.notes, notes_updated_at: Date.now() });
    if (data.report !== undefined) {
      // A report given here is ready; taking it away leaves the session without one.
      session.report = data.report;
      session.report_status = data.report ? 'ready' : 'none';
    }
  }
  return json(200, service.clinical.sessionView(user, session));
}
