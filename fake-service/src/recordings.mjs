// The recording delivery API (/api/v3/…) and its presigned upload target (/_storage/…),
// with in-memory recordings. It behaves like the real peer where the client depends on it:
// uploads need a presigned URL that expires and is signed, the upload must carry exactly
// the headers the service named, sizes and checksums are checked, an index is confirmed
// only by `complete` after a matching upload, and the audio closes when every segment
// below the stopped count is confirmed (or a grace period after the stop), never at stop.
import { randomBytes, randomUUID } from 'node:crypto';
import { error, json, sha256, text } from './http_util.mjs';

export const DEFAULT_CONFIG = {
  uploadMethod: 'PUT',
  uploadHeaders: { 'Content-Type': 'application/octet-stream' },
  uploadUrlTtlMs: 15 * 60 * 1000,
  heartbeatTimeoutMs: 120 * 1000, // "recording" with no heartbeat this long reads "interrupted"
  closeGraceMs: 10 * 60 * 1000, // a stopped recording closes at the latest this long after its stop
  maxSegmentBytes: 320000,
  // Header names the presigned target tolerates beyond Host, Content-Length and the named
  // ones (lower case). Empty: the exact set, as the native client must send it.
  extraUploadHeadersAllowed: [],
};

const ID = '[A-Za-z0-9_-]{1,64}';
const ROUTES = [
  ['POST', new RegExp(`^/api/v3/sessions/(${ID})/recordings/$`), 'declare'],
  ['POST', new RegExp(`^/api/v3/recordings/(${ID})/heartbeat/$`), 'heartbeat'],
  ['GET', new RegExp(`^/api/v3/recordings/(${ID})/segments/status/$`), 'status'],
  ['POST', new RegExp(`^/api/v3/recordings/(${ID})/stop/$`), 'stop'],
  ['POST', new RegExp(`^/api/v3/recordings/(${ID})/cancel/$`), 'cancel'],
  ['POST', new RegExp(`^/api/v3/recordings/(${ID})/incidents/$`), 'incidents'],
  ['POST', new RegExp(`^/api/v3/recordings/(${ID})/segments/upload-url/$`), 'upload-url'],
  ['POST', new RegExp(`^/api/v3/recordings/(${ID})/segments/complete/$`), 'complete'],
  [null, /^\/_storage\/([A-Za-z0-9]+)$/, 'storage'],
];

const isU64 = (v) => Number.isSafeInteger(v) && v >= 0;
const isHex64 = (v) => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);

export class Recordings {
  constructor() {
    this.reset();
  }

  reset() {
    this.config = structuredClone(DEFAULT_CONFIG);
    this.recordings = new Map();
    this.tickets = new Map(); // presigned token -> ticket
  }

  // { endpoint, recording } of a request, or null when it is not one of ours.
  route(method, path) {
    for (const [m, pattern, endpoint] of ROUTES) {
      const found = pattern.exec(path);
      if (!found || (m !== null && m !== method)) continue;
      if (endpoint === 'storage') return { endpoint, recording: this.tickets.get(found[1])?.recording, token: found[1] };
      return endpoint === 'declare' ? { endpoint, session: found[1] } : { endpoint, recording: found[1] };
    }
    return null;
  }

  declare({ recording_uuid, client_instance_id, session_uuid = null, status = 'recording' }) {
    const now = Date.now();
    const recording = {
      recording_uuid,
      client_instance_id,
      session_uuid,
      status,
      audio_segments_closed_at: null,
      created_at: now,
      last_heartbeat_at: now,
      stopped_at: null,
      stop_segment_count: null,
      confirmed: new Map(), // index -> { byte_size, sha256, bytes }
      received: new Map(), // index -> [{ byte_size, sha256, bytes }] uploads not yet completed
      upload_count: new Map(),
      heartbeats: 0,
      incidents: [],
      stop_requests: 0,
      cancel_requests: 0,
      // index -> uploads of an index the service already held: a client that ignored the
      // confirmed indexes (exactly-once checks look for 0).
      uploads_after_confirmation: new Map(),
      stop_counts: [], // every segment_count declared, in order
    };
    this.recordings.set(recording_uuid, recording);
    return recording;
  }

  // The recording as the service sees it now (time-driven transitions applied).
  current(id) {
    const r = this.recordings.get(id);
    if (!r) return null;
    const now = Date.now();
    if (r.status === 'recording' && now - r.last_heartbeat_at > this.config.heartbeatTimeoutMs) r.status = 'interrupted';
    if (r.status === 'stopping' && now - r.stopped_at > this.config.closeGraceMs) this.close(r, 'completed');
    return r;
  }

  close(r, status) {
    r.status = status;
    r.audio_segments_closed_at ??= new Date().toISOString();
  }

  maybeComplete(r) {
    if (r.status !== 'stopping' || r.stop_segment_count === null) return;
    for (let i = 0; i < r.stop_segment_count; i++) if (!r.confirmed.has(i)) return;
    this.close(r, 'completed');
  }

  view(r) {
    return {
      recording_uuid: r.recording_uuid,
      client_instance_id: r.client_instance_id,
      session_uuid: r.session_uuid,
      status: r.status,
      audio_segments_closed_at: r.audio_segments_closed_at,
      stop_segment_count: r.stop_segment_count,
      confirmed_segment_indexes: [...r.confirmed.keys()].sort((a, b) => a - b),
      segments: [...r.confirmed.entries()]
        .sort((a, b) => a[0] - b[0])
        .map(([index, s]) => ({ index, byte_size: s.byte_size, sha256: s.sha256 })),
      upload_counts: Object.fromEntries(r.upload_count),
      uploads_after_confirmation: Object.fromEntries(r.uploads_after_confirmation),
      stop_counts: r.stop_counts,
      heartbeats: r.heartbeats,
      stop_requests: r.stop_requests,
      cancel_requests: r.cancel_requests,
      incidents: r.incidents,
    };
  }

  handle(route, ctx) {
    if (route.endpoint === 'storage') return this.storage(route, ctx);
    if (route.endpoint === 'declare') return this.declareEndpoint(route, ctx);
    const r = this.current(route.recording);
    if (!r) return error(404, 'recording_not_found', 'No such recording.');
    const body = ctx.json;
    if (route.endpoint === 'status') {
      return json(200, {
        recording_uuid: r.recording_uuid,
        recording_status: r.status,
        audio_segments_closed_at: r.audio_segments_closed_at,
        confirmed_segment_indexes: [...r.confirmed.keys()].sort((a, b) => a - b),
      });
    }
    if (!body || typeof body !== 'object' || Array.isArray(body)) return error(400, 'invalid_json', 'The body must be a JSON object.');
    if (route.endpoint !== 'incidents' && body.client_instance_id !== r.client_instance_id)
      return error(409, 'client_instance_mismatch', 'This recording belongs to another client instance.');
    switch (route.endpoint) {
      case 'heartbeat':
        r.heartbeats += 1;
        // A recording that missed heartbeats (an outage) is still open: the next one resumes it.
        if (r.status === 'interrupted' && !r.audio_segments_closed_at) r.status = 'recording';
        if (r.status === 'recording') r.last_heartbeat_at = Date.now();
        return json(200, { status: r.status });
      case 'stop':
        if (!isU64(body.segment_count)) return error(400, 'validation_error', 'segment_count must be an unsigned integer.');
        r.stop_requests += 1;
        r.stop_counts.push(body.segment_count);
        if (r.audio_segments_closed_at) return json(200, { status: r.status });
        if (r.stop_segment_count !== null && r.stop_segment_count !== body.segment_count) {
          ctx.violate('stop_count_changed', `declared ${r.stop_segment_count}, then ${body.segment_count}`);
        }
        r.status = 'stopping';
        r.stop_segment_count = body.segment_count;
        r.stopped_at ??= Date.now();
        this.maybeComplete(r);
        return json(200, { status: r.status });
      case 'cancel':
        r.cancel_requests += 1;
        if (!r.audio_segments_closed_at) this.close(r, 'cancelled');
        return json(200, { status: r.status });
      case 'incidents':
        if (
          !['tauri', 'browser'].includes(body.source) ||
          typeof body.code !== 'string' ||
          typeof body.details !== 'object' ||
          body.details === null ||
          Object.values(body.details).some((v) => typeof v !== 'string')
        ) {
          return error(400, 'validation_error', 'Malformed incident.');
        }
        {
          // The client sends detail keys in ascending byte order.
          const keys = Object.keys(body.details);
          const sorted = [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
          if (keys.join('\0') !== sorted.join('\0')) ctx.violate('incident_keys_unsorted', keys.join(','));
        }
        r.incidents.push({
          source: body.source,
          code: body.code,
          details: body.details,
          detail_keys: Object.keys(body.details),
          raw: ctx.body.toString('utf8'),
        });
        return json(201, { received: true });
      case 'upload-url':
        return this.uploadUrl(r, body, ctx);
      case 'complete':
        return this.complete(r, body, ctx);
      default:
        return error(404, 'not_found');
    }
  }

  declareEndpoint(route, ctx) {
    const body = ctx.json;
    if (!body || typeof body.recording_uuid !== 'string' || typeof body.client_instance_id !== 'string') {
      return error(400, 'validation_error', 'recording_uuid and client_instance_id are required.');
    }
    if (this.recordings.has(body.recording_uuid)) return error(409, 'recording_already_active', 'This recording already exists.');
    for (const other of this.recordings.values()) {
      const live = other.session_uuid === route.session && !other.audio_segments_closed_at && other.status !== 'stopping';
      if (live) return error(409, 'recording_already_active', 'The session already has an active recording.');
    }
    const r = this.declare({ ...body, session_uuid: route.session });
    return json(201, { recording_uuid: r.recording_uuid, status: r.status });
  }

  checkMetadata(body) {
    if (!isU64(body.segment_index) || !isU64(body.byte_size) || !isHex64(body.checksum_sha256)) {
      return error(400, 'validation_error', 'segment_index, byte_size and checksum_sha256 are required.');
    }
    if (body.byte_size > this.config.maxSegmentBytes || body.byte_size % 2 !== 0) {
      return error(400, 'validation_error', 'byte_size is out of range.');
    }
    return null;
  }

  uploadUrl(r, body, ctx) {
    const bad = this.checkMetadata(body);
    if (bad) return bad;
    if (r.audio_segments_closed_at || !['recording', 'interrupted', 'stopping'].includes(r.status)) {
      return error(409, 'recording_segments_closed', 'This recording no longer accepts audio segments.');
    }
    const token = randomBytes(16).toString('hex');
    const signature = randomBytes(24).toString('hex');
    const expiresAt = Date.now() + this.config.uploadUrlTtlMs;
    this.tickets.set(token, {
      token,
      signature,
      expiresAt,
      recording: r.recording_uuid,
      index: body.segment_index,
      byte_size: body.byte_size,
      sha256: body.checksum_sha256,
      method: this.config.uploadMethod,
      headers: { ...this.config.uploadHeaders },
    });
    const origin = this.config.uploadOrigin ?? ctx.origin;
    return json(200, {
      upload_url: `${origin}/_storage/${token}?X-Nuvra-Expires=${expiresAt}&X-Nuvra-Signature=${signature}`,
      method: this.config.uploadMethod,
      headers: this.config.uploadHeaders,
    });
  }

  // The presigned target. Checks, in the order storage services do: signature and expiry,
  // method, the exact header set, then size and checksum.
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
      const value = ctx.rawHeaders[i + 1];
      if (tolerated.has(name)) continue;
      if (seen.has(name)) problems.push(`repeated header ${name}`);
      seen.add(name);
      if (!expected.has(name)) problems.push(`unexpected header ${name}`);
      else if (expected.get(name) !== null && expected.get(name) !== value) problems.push(`wrong value of header ${name}`);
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
    if (sentAfterConfirmation(r.confirmed.get(ticket.index), ctx)) {
      r.uploads_after_confirmation.set(ticket.index, (r.uploads_after_confirmation.get(ticket.index) ?? 0) + 1);
    }
    return text(200, '', { etag: `"${digest.slice(0, 32)}"` });
  }

  complete(r, body, ctx) {
    const bad = this.checkMetadata(body);
    if (bad) return bad;
    const index = body.segment_index;
    const confirmed = r.confirmed.get(index);
    if (confirmed) {
      if (confirmed.sha256 === body.checksum_sha256) return json(200, { segment_index: index, confirmed: true });
      return error(409, 'segment_conflict', 'A different segment with this index is already confirmed.');
    }
    if (r.audio_segments_closed_at) return error(409, 'recording_segments_closed', 'This recording no longer accepts audio segments.');
    const upload = (r.received.get(index) ?? []).find((u) => u.sha256 === body.checksum_sha256 && u.byte_size === body.byte_size);
    if (!upload) return error(409, 'segment_not_uploaded', 'No matching upload of this segment was received.');
    // The request that confirmed it, in log order: an upload sent before it but stored after
    // (held, or from a process killed mid-send) is not an upload after confirmation.
    r.confirmed.set(index, { ...upload, confirmedSeq: ctx.requestSeq });
    r.received.delete(index);
    this.maybeComplete(r);
    return json(200, { segment_index: index, confirmed: true });
  }

  // The confirmed audio in index order.
  audio(id) {
    const r = this.recordings.get(id);
    if (!r) return null;
    return Buffer.concat([...r.confirmed.entries()].sort((a, b) => a[0] - b[0]).map(([, s]) => s.bytes));
  }

  newId() {
    return randomUUID();
  }
}

// Whether an upload of an already confirmed segment was sent after the confirmation (in the
// request log's order), which a client that keeps its state would never do.
export function sentAfterConfirmation(confirmed, ctx) {
  return confirmed !== undefined && !(ctx.requestSeq < confirmed.confirmedSeq);
}
