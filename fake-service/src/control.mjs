// The control API under /__control/: tests script answers and faults, read the request log
// and the recordings' state through it. It is never faulted and never logged.
import { totp } from './totp.mjs';
import { bytes, error, json, parseJson } from './http_util.mjs';
import { handleWorkspaceControl } from './operations/workspace.mjs';
import { handleDocumentsControl } from './operations/documents.mjs';
import { handleDictationControl } from './dictation.mjs';
import { handleClinicalControl } from './operations/clinical.mjs';
import { handlePracticeControl } from './operations/practice.mjs';

export async function handleControl(service, method, path, query, body) {
  const { log, faults, recordings, auth } = service;
  const input = body.length ? parseJson(body) : { ok: true, value: {} };
  if (!input.ok) return error(400, 'invalid_json', input.error);
  const data = input.value ?? {};
  const route = `${method} ${path}`;
  const num = (name) => (query.has(name) ? Number(query.get(name)) : undefined);

  if (route === 'GET /__control/health') return json(200, { ok: true, port: service.port });
  if (route === 'POST /__control/reset') {
    log.reset();
    faults.reset(data.seed ?? 1);
    recordings.reset();
    service.legacyRecordings.reset();
    auth.reset();
    service.accounts.reset();
    service.workspace.reset();
    service.documents.reset();
    service.dictations.reset();
    service.clinical.reset();
    service.life.reset();
    service.practice.reset();
    service.corsOrigins = new Set(service.defaults.appOrigins);
    service.versionPolicy = { ...service.defaults.versionPolicy };
    service.authConfig = { ...service.defaults.authConfig };
    service.idp.reset();
    service.releases.reset();
    return json(200, { ok: true });
  }
  const accountsReply =
    handleAccountsControl(service, route, query, data) ??
    handleWorkspaceControl(service, route, query, data) ??
    handleDictationControl(service, route, path, data) ??
    handleClinicalControl(service, method, path, query, data) ??
    handlePracticeControl(service, route, query, data);
  if (accountsReply) return accountsReply;
  const documentsReply = handleDocumentsControl(service, route, query, data);
  if (documentsReply) return documentsReply;
  if (path === '/__control/releases' && (method === 'GET' || method === 'PUT')) return service.releases.control(method, data);
  if (route === 'GET /__control/log') {
    return json(200, {
      entries: log.query({
        since: num('since'),
        endpoint: query.get('endpoint') ?? undefined,
        recording: query.get('recording') ?? undefined,
      }),
    });
  }
  if (route === 'DELETE /__control/log') {
    log.entries = [];
    return json(200, { ok: true });
  }
  if (route === 'GET /__control/violations') return json(200, { violations: log.violations });
  if (route === 'GET /__control/faults') return json(200, { rules: faults.rules });
  if (route === 'POST /__control/faults') {
    const rules = Array.isArray(data.rules) ? data.rules : [data];
    return json(200, { ids: rules.map((r) => faults.add(r)) });
  }
  if (route === 'DELETE /__control/faults') {
    faults.reset(data.seed ?? 1);
    return json(200, { ok: true });
  }
  if (route === 'POST /__control/auth') {
    if (data.acceptAny !== undefined) auth.acceptAny = Boolean(data.acceptAny);
    for (const t of data.valid ?? []) auth.valid.add(t);
    for (const t of data.revoke ?? []) auth.revoked.add(t);
    return json(200, { acceptAny: auth.acceptAny, valid: auth.valid.size, revoked: auth.revoked.size });
  }
  if (route === 'GET /__control/config') return json(200, recordings.config);
  if (route === 'PUT /__control/config') {
    Object.assign(recordings.config, data);
    return json(200, recordings.config);
  }
  if (route === 'POST /__control/recordings') {
    if (typeof data.recording_uuid !== 'string' || typeof data.client_instance_id !== 'string') {
      return error(400, 'validation_error', 'recording_uuid and client_instance_id are required');
    }
    return json(201, recordings.view(recordings.declare(data)));
  }
  let found = /^\/__control\/recordings\/([^/]+)$/.exec(path);
  if (found) {
    const r = recordings.current(found[1]);
    if (!r) return error(404, 'recording_not_found');
    if (method === 'PATCH') {
      for (const key of ['status', 'audio_segments_closed_at', 'client_instance_id']) if (key in data) r[key] = data[key];
      if (data.last_heartbeat_ago_ms !== undefined) r.last_heartbeat_at = Date.now() - data.last_heartbeat_ago_ms;
    }
    return json(200, recordings.view(r));
  }
  found = /^\/__control\/recordings\/([^/]+)\/audio$/.exec(path);
  if (found && method === 'GET') {
    const audio = recordings.audio(found[1]);
    return audio ? bytes(200, audio) : error(404, 'recording_not_found');
  }
  found = /^\/__control\/recordings\/([^/]+)\/segments\/(\d+)$/.exec(path);
  if (found && method === 'GET') {
    const segment = recordings.recordings.get(found[1])?.confirmed.get(Number(found[2]));
    return segment ? bytes(200, segment.bytes) : error(404, 'segment_not_found');
  }
  const legacy = handleLegacyControl(service.legacyRecordings, method, path, data);
  if (legacy) return legacy;
  return error(404, 'unknown_control_endpoint', route);
}

// The earlier recording API's recordings: declare, read, change, and one confirmed segment.
function handleLegacyControl(legacy, method, path, data) {
  if (method === 'GET' && path === '/__control/legacy-config') return json(200, legacy.config);
  if (method === 'PUT' && path === '/__control/legacy-config') {
    Object.assign(legacy.config, data);
    return json(200, legacy.config);
  }
  if (method === 'POST' && path === '/__control/legacy-recordings') {
    if (typeof data.recording_uuid !== 'string' || typeof data.client_instance_id !== 'string') {
      return error(400, 'validation_error', 'recording_uuid and client_instance_id are required');
    }
    return json(201, legacy.view(legacy.declare(data)));
  }
  let found = /^\/__control\/legacy-recordings\/([^/]+)$/.exec(path);
  if (found) {
    const r = legacy.recordings.get(found[1]);
    if (!r) return error(404, 'recording_not_found');
    if (method === 'PATCH') {
      for (const key of ['status', 'audio_segments_closed_at', 'client_instance_id', 'expected_segment_count'])
        if (key in data) r[key] = data[key];
    }
    return json(200, legacy.view(r));
  }
  found = /^\/__control\/legacy-recordings\/([^/]+)\/segments\/(\d+)$/.exec(path);
  if (found && method === 'GET') {
    const segment = legacy.segment(found[1], Number(found[2]));
    return segment ? bytes(200, segment) : error(404, 'segment_not_found');
  }
  return null;
}

// Accounts, CORS and the version policy.
function handleAccountsControl(service, route, query, data) {
  const { accounts } = service;
  switch (route) {
    case 'GET /__control/accounts/demo':
      return json(200, accounts.demo);
    case 'POST /__control/accounts/users': {
      if (typeof data.email !== 'string' || typeof data.password !== 'string')
        return error(400, 'validation_error', 'email and password are required');
      if (accounts.byEmail(data.email)) return error(409, 'conflict', 'that e-mail address already has an account');
      const user = accounts.createUser({ verified: true, ...data });
      return json(201, {
        id: user.id,
        email: user.email,
        ...(user.totp ? { totp_secret: user.totp.secret, recovery_codes: [...user.totp.recoveryCodes] } : {}),
      });
    }
    case 'POST /__control/accounts/sessions/age': {
      // Every sign-in and confirmation happened `seconds` earlier (a sensitive action then asks again).
      const seconds = Number(data.seconds ?? 3600);
      for (const session of accounts.sessions.values()) for (const m of session.methods) m.at -= seconds;
      return json(200, {});
    }
    case 'POST /__control/accounts/mail/expire':
      accounts.expireKeys(typeof data.kind === 'string' ? data.kind : undefined);
      return json(200, {});
    case 'GET /__control/accounts/totp-code': {
      // What the user's authenticator app shows now (tests type it in).
      const user = accounts.byEmail(query.get('email') ?? '');
      if (!user?.totp) return error(404, 'no_authenticator', 'that user has no authenticator');
      return json(200, { code: totp(user.totp.secret) });
    }
    case 'GET /__control/accounts/mail':
      return json(200, { mail: accounts.outbox.filter((m) => !query.has('email') || m.email === query.get('email')) });
    case 'GET /__control/accounts/sessions':
      return json(200, {
        sessions: [...accounts.sessions.values()].map((s) => ({ id: s.id, client: s.client, userId: s.userId, pending: s.pending })),
      });
    case 'GET /__control/accounts/activity':
      return json(200, { activity: accounts.activity });
    case 'GET /__control/version-policy':
      return json(200, service.versionPolicy);
    case 'PUT /__control/version-policy':
      Object.assign(service.versionPolicy, data);
      return json(200, service.versionPolicy);
    case 'GET /__control/cors':
      return json(200, { origins: [...service.corsOrigins] });
    case 'PUT /__control/cors':
      if (!Array.isArray(data.origins)) return error(400, 'validation_error', 'origins must be a list');
      service.corsOrigins = new Set(data.origins);
      return json(200, { origins: [...service.corsOrigins] });
    // The fake identity provider: who signs in there, whether it refuses, the secret it wants.
    case 'GET /__control/idp':
      return json(200, service.idp.view());
    case 'PUT /__control/idp':
      return json(200, service.idp.configure(data));
    case 'POST /__control/idp/id-token':
      // What the app's native sign-in hands the page (tests of the fake desktop host).
      return json(200, {
        id_token: service.idp.mint({
          audience: data.audience ?? service.authConfig.googleClientId,
          nonce: data.nonce,
          user: data.user ? { ...service.idp.user, ...data.user } : undefined,
          lifetime: data.lifetime,
        }),
      });
    case 'PUT /__control/auth-config':
      Object.assign(service.authConfig, data);
      return json(200, service.authConfig);
    default:
      return null;
  }
}
