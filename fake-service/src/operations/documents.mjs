// Session notes and report sections (what the notes editor saves) and record export jobs.
import { bytes, error, json } from '../http_util.mjs';
import { DEFAULT_EXPORT_SCRIPT } from '../documents_state.mjs';
import { signedIn } from './json_api.mjs';

const pageOf = (ctx, items, defaultSize) => {
  const page = Number(ctx.query.get('page') ?? 1);
  const size = Math.min(100, Number(ctx.query.get('page_size') ?? defaultSize));
  const start = (page - 1) * size;
  const link = (n) => {
    const q = new URLSearchParams(ctx.query);
    q.set('page', String(n));
    return `${ctx.path}?${q}`;
  };
  return {
    count: items.length,
    next: start + size < items.length ? link(page + 1) : null,
    previous: page > 1 ? link(page - 1) : null,
    results: items.slice(start, start + size),
  };
};

const sessionOf = (ctx, user) => ctx.service.documents.of(user).sessions.get(ctx.params.session_uuid);

export const operations = {
  listSessionsV3: signedIn((ctx, user) => {
    const patient = ctx.query.get('patient') ?? undefined;
    if (patient && !ctx.service.documents.of(user).patients.has(patient)) return error(404, 'not_found', 'No such patient.');
    const all = ctx.service.documents.list(user, patient);
    const reply = pageOf(ctx, all, 25);
    if (Number(ctx.query.get('page') ?? 1) > 1 && reply.results.length === 0) return error(404, 'not_found', 'Invalid page.');
    return json(200, reply);
  }),

  getSessionV3: signedIn((ctx, user) => {
    const session = sessionOf(ctx, user);
    if (!session) return error(404, 'not_found', 'No such session.');
    return json(200, ctx.service.documents.detail(ctx.service.documents.of(user), session));
  }),

  updateSessionV3Notes: signedIn((ctx, user) => {
    const session = sessionOf(ctx, user);
    if (!session) return error(404, 'not_found', 'No such session.');
    session.notes = { content: ctx.json.content, updated_at: new Date().toISOString() };
    return json(200, { ...session.notes });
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
  const session = docs.of(user).sessions.get(found[2]);
  if (!session) return error(404, 'not_found', found[2]);
  if (found[1] === 'PUT') {
    if (data.notes !== undefined) session.notes = { content: data.notes, updated_at: new Date().toISOString() };
    if (data.report !== undefined) session.report = data.report;
  }
  return json(200, docs.detail(docs.of(user), session));
}
