// The earlier recording API (/api/recordings/…, /api/sessions/{session}/recordings/) and its
// presigned upload target (/_legacy_storage/…), with in-memory recordings. Like the real
// peer where the client depends on it:
// - a recording goes starting → recording → stop_requested → stopping → closed (closed once
//   every index below the declared segment count is confirmed, or on cancel);
// - every request about a recording must come from its owner (`client_instance_id`);
// - bodies are exact: the named keys with their types, nothing else;
// - an upload needs a presigned URL that is signed and expires, with exactly the headers
//   the service named; the target checks the size and SHA-256 against the request;
// - an index is confirmed only by `complete` after a matching upload; a closed recording
//   refuses segments with the terminal code `audio_segment_manifest_closed`.
import { randomBytes } from 'node:crypto';
import { error, json, sha256, text } from './http_util.mjs';
import { sentAfterConfirmation } from './recordings.mjs';

export const LEGACY_DEFAULT_CONFIG = {
  uploadMethod: 'PUT',
  uploadHeaders: { 'Content-Type': 'application/octet-stream' },
  uploadUrlTtlMs: 15 * 60 * 1000,
  // The native capture cuts 320,000 bytes; a page recording by itself cuts after 40 chunks of
  // 8,192 bytes, 327,680.
  maxSegmentBytes: 327680,
  // Header names the presigned target tolerates beyond Host, Content-Length and the named
  // ones (lower case). Empty: the exact set, as the native client must send it.
  extraUploadHeadersAllowed: [],
  // The lease a recording answer announces after its last heartbeat (lease_expires_at), or
  // null for none.
  leaseMs: null,
};

const UUID = '[0-9a-fA-F-]{1,64}';
const ROUTES = [
  ['POST', new RegExp(`^/api/sessions/(${UUID})/recordings/$`), 'legacy-create'],
  ['POST', new RegExp(`^/api/recordings/(${UUID})/confirm/$`), 'legacy-confirm'],
  ['POST', new RegExp(`^/api/recordings/(${UUID})/heartbeat/$`), 'legacy-heartbeat'],
  ['POST', new RegExp(`^/api/recordings/(${UUID})/stop-request/$`), 'legacy-stop-request'],
  ['POST', new RegExp(`^/api/recordings/(${UUID})/stop/$`), 'legacy-stop'],
  ['POST', new RegExp(`^/api/recordings/(${UUID})/cancel/$`), 'legacy-cancel'],
  ['GET', new RegExp(`^/api/recordings/(${UUID})/segments/status/$`), 'legacy-status'],
  ['POST', new RegExp(`^/api/recordings/(${UUID})/segments/upload-url/$`), 'legacy-upload-url'],
  ['POST', new RegExp(`^/api/recordings/(${UUID})/segments/complete/$`), 'legacy-complete'],
  [null, /^\/_legacy_storage\/([A-Za-z0-9]+)$/, 'legacy-storage'],
];

const isU64 = (v) => Number.isSafeInteger(v) && v >= 0;
const isHex64 = (v) => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
const isText = (v) => typeof v === 'string';
const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

// The exact body of each endpoint: key → check.
const BODIES = {
  'legacy-confirm': { client_instance_id: isText },
  'legacy-heartbeat': { client_instance_id: isText },
  'legacy-stop-request': { client_instance_id: isText },
  'legacy-cancel': { client_instance_id: isText },
  'legacy-stop': { client_instance_id: isText, segment_count: isU64, capture_closed_at: (v) => isText(v) && RFC3339.test(v) },
  'legacy-upload-url': { client_instance_id: isText, segment_index: isU64, byte_size: isU64, checksum_sha256: isHex64 },
  'legacy-complete': { client_instance_id: isText, segment_index: isU64, byte_size: isU64, checksum_sha256: isHex64 },
};

const CLOSED = () => error(409, 'audio_segment_manifest_closed', 'Recording is not accepting audio segments.');
const FINALIZED = () => error(409, 'recording_already_finalized', 'Recording is already finalized (recording_already_finalized).');

export class LegacyRecordings {
  constructor() {
    this.reset();
  }

  reset() {
    this.config = structuredClone(LEGACY_DEFAULT_CONFIG);
    this.recordings = new Map();
    this.tickets = new Map();
    this.idempotency = new Map();
  }

  route(method, path) {
    for (const [m, pattern, endpoint] of ROUTES) {
      const found = pattern.exec(path);
      if (!found || (m !== null && m !== method)) continue;
      if (endpoint === 'legacy-storage') return { endpoint, recording: this.tickets.get(found[1])?.recording, token: found[1] };
      return endpoint === 'legacy-create' ? { endpoint, session: found[1] } : { endpoint, recording: found[1] };
    }
    return null;
  }

  declare({ recording_uuid, client_instance_id, session_uuid = null, status = 'recording' }) {
    const now = new Date().toISOString();
    const r = {
      recording_uuid,
      client_instance_id,
      session_uuid,
      status,
      audio_segments_closed_at: null,
      expected_segment_count: null,
      capture_closed_at: null,
      started_at: now,
      confirmed_at: status === 'starting' ? null : now,
      last_heartbeat_at: now,
      confirmed: new Map(),
      received: new Map(),
      upload_count: new Map(),
      uploads_after_confirmation: new Map(),
      heartbeats: 0,
      stop_requests: 0,
      stop_counts: [],
      owner_refusals: 0,
    };
    this.recordings.set(recording_uuid, r);
    return r;
  }

  isClosed(r) {
    return r.audio_segments_closed_at !== null;
  }

  close(r, status = 'closed') {
    r.status = status;
    r.audio_segments_closed_at ??= new Date().toISOString();
  }

  maybeClose(r) {
    if (r.status !== 'stopping' || r.expected_segment_count === null) return;
    for (let i = 0; i < r.expected_segment_count; i++) if (!r.confirmed.has(i)) return;
    this.close(r);
  }

  confirmedIndexes(r) {
    return [...r.confirmed.keys()].sort((a, b) => a - b);
  }

  recordingView(r) {
    return {
      uuid: r.recording_uuid,
      status: r.status,
      last_heartbeat_at: r.last_heartbeat_at,
      lease_expires_at: this.config.leaseMs === null ? null : new Date(Date.parse(r.last_heartbeat_at) + this.config.leaseMs).toISOString(),
      confirmed_at: r.confirmed_at,
      started_at: r.started_at,
      lease_state: this.isClosed(r) ? 'released' : 'held',
    };
  }

  statusView(r) {
    const indexes = this.confirmedIndexes(r);
    let contiguous = 0;
    while (r.confirmed.has(contiguous)) contiguous += 1;
    return {
      recording_uuid: r.recording_uuid,
      recording_status: r.status,
      expected_segment_count: r.expected_segment_count,
      audio_segments_closed_at: r.audio_segments_closed_at,
      confirmed_segment_indexes: indexes,
      confirmed_segment_count: indexes.length,
      contiguous_confirmed_segment_count: contiguous,
    };
  }

  // For the control API.
  view(r) {
    return {
      ...this.statusView(r),
      client_instance_id: r.client_instance_id,
      session_uuid: r.session_uuid,
      capture_closed_at: r.capture_closed_at,
      segments: [...r.confirmed.entries()]
        .sort((a, b) => a[0] - b[0])
        .map(([index, s]) => ({ index, byte_size: s.byte_size, sha256: s.sha256 })),
      upload_counts: Object.fromEntries(r.upload_count),
      uploads_after_confirmation: Object.fromEntries(r.uploads_after_confirmation),
      heartbeats: r.heartbeats,
      stop_requests: r.stop_requests,
      stop_counts: r.stop_counts,
      owner_refusals: r.owner_refusals,
    };
  }

  checkBody(endpoint, body) {
    const shape = BODIES[endpoint];
    if (!body || typeof body !== 'object' || Array.isArray(body)) return error(400, 'invalid_json', 'The body must be a JSON object.');
    const problems = [];
    for (const [key, check] of Object.entries(shape))
      if (!(key in body) || !check(body[key])) problems.push(`${key} is missing or invalid`);
    for (const key of Object.keys(body)) if (!(key in shape)) problems.push(`${key} is not allowed`);
    return problems.length ? error(400, 'validation_error', problems.join('; ')) : null;
  }

  handle(route, ctx) {
    if (route.endpoint === 'legacy-storage') return this.storage(route, ctx);
    if (route.endpoint === 'legacy-create') return this.create(route, ctx);
    const r = this.recordings.get(route.recording);
    if (!r) return error(404, 'recording_not_found', 'No such recording.');
    if (route.endpoint === 'legacy-status') {
      if (ctx.body.length) return error(400, 'validation_error', 'This request has no body.');
      return json(200, this.statusView(r));
    }
    const body = ctx.json;
    const bad = this.checkBody(route.endpoint, body);
    if (bad) return bad;
    if (body.client_instance_id !== r.client_instance_id) {
      r.owner_refusals += 1;
      return error(403, 'recording_owner_mismatch', 'This recording belongs to another client instance.');
    }
    switch (route.endpoint) {
      case 'legacy-confirm':
        if (r.status !== 'starting') return r.status === 'recording' ? json(200, this.recordingView(r)) : FINALIZED();
        r.status = 'recording';
        r.confirmed_at = new Date().toISOString();
        return json(200, this.recordingView(r));
      case 'legacy-heartbeat':
        r.heartbeats += 1;
        if (['starting', 'recording'].includes(r.status)) r.last_heartbeat_at = new Date().toISOString();
        return json(200, { recording: this.recordingView(r), should_continue: ['starting', 'recording'].includes(r.status) });
      case 'legacy-stop-request':
        // Idempotent: asking again once stopping or closed changes nothing.
        r.stop_requests += 1;
        if (['starting', 'recording'].includes(r.status)) r.status = 'stop_requested';
        return json(200, this.recordingView(r));
      case 'legacy-stop':
        r.stop_counts.push(body.segment_count);
        // A declaration repeated with the same count is answered as the first one was.
        if (this.isClosed(r)) return r.expected_segment_count === body.segment_count ? json(200, this.recordingView(r)) : FINALIZED();
        if (r.expected_segment_count !== null && r.expected_segment_count !== body.segment_count) {
          ctx.violate('legacy_stop_count_changed', `declared ${r.expected_segment_count}, then ${body.segment_count}`);
        }
        r.status = 'stopping';
        r.expected_segment_count = body.segment_count;
        r.capture_closed_at = body.capture_closed_at;
        this.maybeClose(r);
        return json(200, this.recordingView(r));
      case 'legacy-cancel':
        if (!this.isClosed(r)) this.close(r, 'cancelled');
        return json(200, this.recordingView(r));
      case 'legacy-upload-url':
        return this.uploadUrl(r, body, ctx);
      case 'legacy-complete':
        return this.complete(r, body, ctx);
      default:
        return error(404, 'not_found');
    }
  }

  create(route, ctx) {
    const key = ctx.headers['idempotency-key'];
    const client = ctx.headers['x-client-instance-id'];
    if (!key || !client) return error(400, 'validation_error', 'Idempotency-Key and X-Client-Instance-Id are required.');
    const known = this.idempotency.get(key);
    if (known) return json(201, this.recordingView(this.recordings.get(known)));
    for (const other of this.recordings.values()) {
      if (other.session_uuid === route.session && !this.isClosed(other))
        return error(409, 'conflict', 'The session already has an active recording.');
    }
    const uuid = crypto.randomUUID();
    const r = this.declare({ recording_uuid: uuid, client_instance_id: client, session_uuid: route.session, status: 'starting' });
    this.idempotency.set(key, uuid);
    return json(201, this.recordingView(r));
  }

  uploadUrl(r, body, ctx) {
    if (body.byte_size > this.config.maxSegmentBytes || body.byte_size % 2 !== 0)
      return error(400, 'validation_error', 'byte_size is out of range.');
    if (this.isClosed(r) || !['recording', 'stop_requested', 'stopping'].includes(r.status)) return CLOSED();
    if (r.expected_segment_count !== null && body.segment_index >= r.expected_segment_count) {
      return error(400, 'validation_error', 'segment_index is beyond the declared segment count.');
    }
    const token = randomBytes(16).toString('hex');
    const signature = randomBytes(24).toString('hex');
    const expiresAt = Date.now() + this.config.uploadUrlTtlMs;
    this.tickets.set(token, {
      signature,
      expiresAt,
      recording: r.recording_uuid,
      index: body.segment_index,
      byte_size: body.byte_size,
      sha256: body.checksum_sha256,
      method: this.config.uploadMethod,
      headers: { ...this.config.uploadHeaders },
    });
    return json(200, {
      upload_url: `${this.config.uploadOrigin ?? ctx.origin}/_legacy_storage/${token}?X-Nuvra-Expires=${expiresAt}&X-Nuvra-Signature=${signature}`,
      method: this.config.uploadMethod,
      headers: this.config.uploadHeaders,
    });
  }

  storage(route, ctx) {
    const ticket = this.tickets.get(route.token);
    if (!ticket || ctx.query.get('X-Nuvra-Signature') !== ticket.signature) return text(403, 'SignatureDoesNotMatch');
    if (Date.now() > ticket.expiresAt) return text(403, 'Request has expired');
    if (ctx.method !== ticket.method) return text(405, 'MethodNotAllowed');
    const expected = new Map(Object.entries(ticket.headers).map(([k, v]) => [k.toLowerCase(), v]));
    expected.set('host', null);
    expected.set('content-length', null);
    const tolerated = new Set(this.config.extraUploadHeadersAllowed.map((n) => n.toLowerCase()));
    const problems = [];
    const seen = new Set();
    for (let i = 0; i < ctx.rawHeaders.length; i += 2) {
      const name = ctx.rawHeaders[i].toLowerCase();
      if (tolerated.has(name)) continue;
      if (seen.has(name)) problems.push(`repeated header ${name}`);
      seen.add(name);
      if (!expected.has(name)) problems.push(`unexpected header ${name}`);
      else if (expected.get(name) !== null && expected.get(name) !== ctx.rawHeaders[i + 1]) problems.push(`wrong value of header ${name}`);
    }
    for (const name of expected.keys()) if (!seen.has(name)) problems.push(`missing header ${name}`);
    if (problems.length) {
      ctx.violate('presigned_headers', problems.join('; '));
      return text(400, `InvalidHeaders: ${problems.join('; ')}`);
    }
    if (ctx.body.length !== ticket.byte_size) return text(400, 'IncompleteBody');
    const digest = sha256(ctx.body);
    if (digest !== ticket.sha256) return text(400, 'BadDigest');
    const r = this.recordings.get(ticket.recording);
    if (!r) return text(404, 'NoSuchBucket');
    const received = r.received.get(ticket.index) ?? [];
    received.push({ byte_size: ctx.body.length, sha256: digest, bytes: Buffer.from(ctx.body) });
    r.received.set(ticket.index, received);
    r.upload_count.set(ticket.index, (r.upload_count.get(ticket.index) ?? 0) + 1);
    if (sentAfterConfirmation(r.confirmed.get(ticket.index), ctx))
      r.uploads_after_confirmation.set(ticket.index, (r.uploads_after_confirmation.get(ticket.index) ?? 0) + 1);
    return text(200, '', { etag: `"${digest.slice(0, 32)}"` });
  }

  complete(r, body, ctx) {
    const index = body.segment_index;
    const confirmed = r.confirmed.get(index);
    if (confirmed) {
      if (confirmed.sha256 === body.checksum_sha256) return json(200, { segment_index: index, confirmed: true });
      return error(409, 'segment_conflict', 'A different segment with this index is already confirmed.');
    }
    if (this.isClosed(r)) return CLOSED();
    const upload = (r.received.get(index) ?? []).find((u) => u.sha256 === body.checksum_sha256 && u.byte_size === body.byte_size);
    if (!upload) return error(409, 'segment_not_uploaded', 'No matching upload of this segment was received.');
    // The request that confirmed it, in log order: an upload sent before it but stored after
    // (held, or from a process killed mid-send) is not an upload after confirmation.
    r.confirmed.set(index, { ...upload, confirmedSeq: ctx.requestSeq });
    r.received.delete(index);
    this.maybeClose(r);
    return json(200, { segment_index: index, confirmed: true });
  }

  segment(id, index) {
    return this.recordings.get(id)?.confirmed.get(index)?.bytes ?? null;
  }
}
