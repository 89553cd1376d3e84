// The strict mode of the local service: every request a client sends (the page, the native
// delivery and legacy-path workers, the updater, the command harness) and every answer the
// fake gives is held to api/service.openapi.yaml, and each mismatch is a violation that tests
// read from GET /__control/violations. A real service validating against the same document
// would refuse what is flagged here, so a client body that drifts fails a test instead of
// failing in production. Off by default: the fake's own tests send what no client should to
// reach its hand-written refusals.
import { parseJson } from './http_util.mjs';

// The one file of the release host that the document describes; the archives and
// signatures are downloads, not operations.
const RELEASE_MANIFEST = '/desktop/releases/latest.json';

export const isReleaseManifest = (pathname) => pathname === RELEASE_MANIFEST;

export class Contract {
  constructor(api, { strict = false } = {}) {
    this.api = api;
    this.strict = strict;
  }

  // Why a request does not match the document, or null when it does.
  checkRequest(method, pathname, { headers, query, body }) {
    const match = this.api().match(method, pathname);
    if (!match) return `${method} ${pathname} is not in the description`;
    const op = match.operation;
    if (!op) return `${method} is not described for ${match.route.template}`;
    const problems = this.api()
      .checkParameters(op, { params: match.params, headers, query })
      .map((p) => p.message);
    if (op.body) {
      const type = String(headers['content-type'] ?? '')
        .split(';')[0]
        .trim()
        .toLowerCase();
      if (!body.length) {
        if (op.body.required) problems.push('a request body is required');
      } else if (!op.body.types.includes(type)) {
        problems.push(`content type "${type}" is not one of ${op.body.types.join(', ')}`);
      } else if (type === 'application/json') {
        const read = parseJson(body);
        if (!read.ok) problems.push(`the body is not JSON: ${read.error}`);
        else
          problems.push(
            ...this.api()
              .checkBody(op, read.value)
              .map((p) => `${p.field}: ${p.message}`),
          );
      }
    } else if (body.length) {
      problems.push('the operation takes no body');
    }
    return problems.length ? `request of ${op.operationId}: ${problems.join('; ')}` : null;
  }

  // Why an answer ({status, json}) does not match the document, or null when it does.
  checkAnswer(method, pathname, reply) {
    const match = this.api().match(method, pathname);
    return match?.operation ? this.api().checkResponse(match.operation, reply) : null;
  }

  // Calls onAnswer(status, bytes) once a response written by other code is finished, for the
  // answers that are streamed rather than returned as a reply object.
  static watch(res, onAnswer) {
    const chunks = [];
    const write = res.write.bind(res);
    const end = res.end.bind(res);
    const keep = (chunk, encoding) => {
      if (chunk !== undefined && chunk !== null && typeof chunk !== 'function') {
        chunks.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, typeof encoding === 'string' ? encoding : 'utf8'));
      }
    };
    res.write = (chunk, encoding, cb) => (keep(chunk, encoding), write(chunk, encoding, cb));
    res.end = (chunk, encoding, cb) => (keep(chunk, encoding), end(chunk, encoding, cb));
    res.on('finish', () => onAnswer(res.statusCode, Buffer.concat(chunks)));
  }
}

// The JSON of a finished answer, for checkAnswer; undefined when it has no JSON body.
export function answerJson(bytes) {
  if (!bytes.length) return undefined;
  const read = parseJson(bytes);
  return read.ok ? read.value : { unparseable: read.error };
}
