// The sessions of the legacy recording path (/api/sessions/{uuid}/…): the same sessions as the
// clinical workspace's, seen as drafts that the practitioner adds to the patient record
// ("validated"), after which the service prepares a summary and the next session's key points.
// Their captures are the earlier recording API's recordings of the session (legacy_recordings.mjs).
// A test scripts a session's state with the clinical control API: `fields: {legacy: {...}}`.
import { error, json } from '../http_util.mjs';
import { signedIn } from './json_api.mjs';
import { completeness } from '../session_life.mjs';

const NOT_FOUND = () => error(404, 'not_found', 'Not found.');
// Reads of a validated session before its report is ready.
const REPORT_READS = 2;
const ACTIVE = new Set(['starting', 'recording', 'stop_requested']);
const USABLE = new Set(['processing', 'done', 'done_partial', 'partial_finalizing']);

const iso = (ms) => new Date(ms).toISOString();

/** The legacy-path state of a session, made on first use. */
export function legacyOf(session) {
  session.legacy ??= { status: 'draft', summary: null, next_topics: null, latest_status: null, snapshot_at: null, reads: 0 };
  return session.legacy;
}

// The service's view of one recording of the earlier API. A closed capture with segments whose
// segments did not all arrive, or whose audio is shorter than the span the client declared (from its
// confirmation to the capture's close), is partial: "done_partial" with what arrived.
function recordingOf(recordings, r) {
  const confirmedBytes = [...r.confirmed.values()].reduce((sum, s) => sum + s.byte_size, 0);
  const missing = r.expected_segment_count === null ? null : Math.max(0, r.expected_segment_count - r.confirmed.size);
  // 16 kHz mono 16-bit: 32 bytes a millisecond.
  const availableMs = confirmedBytes ? Math.floor(confirmedBytes / 32) : null;
  const spanMs = r.capture_closed_at ? Date.parse(r.capture_closed_at) - Date.parse(r.confirmed_at ?? r.started_at) : null;
  const closed = r.status === 'closed';
  // A capture that declared no segment has nothing to be partial of.
  const partial =
    closed &&
    r.expected_segment_count > 0 &&
    completeness({ missingSegments: missing ?? 0, reportedLoss: false, audioMs: availableMs ?? 0, spanMs }) === 'partial';
  const status = closed ? (partial ? 'done_partial' : 'done') : r.status;
  return {
    uuid: r.recording_uuid,
    status,
    client_instance_id: r.client_instance_id,
    created_at: r.started_at,
    started_at: r.started_at,
    ended_at: r.capture_closed_at ?? r.audio_segments_closed_at,
    audio_completeness: closed ? (partial ? 'partial' : 'complete') : null,
    available_audio_duration_ms: availableMs,
    expected_audio_duration_ms: closed && Number.isFinite(spanMs) ? Math.max(0, spanMs) : null,
    missing_audio_segment_count: missing,
  };
}

export function legacyRecordingsOf(service, session) {
  const list = [...service.legacyRecordings.recordings.values()]
    .filter((r) => r.session_uuid === session.uuid)
    .map((r) => recordingOf(service.legacyRecordings, r));
  return list.sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at));
}

function patientContext(clinical, user, session) {
  if (!session.patient_uuid || legacyOf(session).status !== 'draft') return null;
  const validated = clinical.sessions(user, session.patient_uuid).filter((s) => s !== session && s.legacy?.status === 'validated');
  const before = validated.filter((s) => s.created_at < session.created_at);
  const last = before[0];
  return {
    is_first_session: before.length === 0,
    last_session_summary: last
      ? { concise_summary: last.legacy.summary?.concise_summary ?? null, session_date: iso(last.created_at) }
      : null,
    validated_session_after_clinical_start: validated.some((s) => s.created_at > session.created_at),
  };
}

export function legacySessionView(service, user, session) {
  const { clinical } = service;
  const legacy = legacyOf(session);
  const p = session.patient_uuid ? clinical.patient(user, session.patient_uuid) : undefined;
  const recap = p?.summary?.current_situation
    ? { content: [p.summary.current_situation, p.summary.recent_evolution].filter(Boolean).join('\n\n') }
    : null;
  return {
    uuid: session.uuid,
    status: legacy.status,
    patient: p ? { uuid: p.uuid, first_name: p.first_name, last_name: p.last_name, date_of_birth: p.date_of_birth, recap } : null,
    patient_context: patientContext(clinical, user, session),
    notes: { content: session.notes, updated_at: session.notes_updated_at ? iso(session.notes_updated_at) : null },
    summary: legacy.summary ? { ...legacy.summary } : null,
    next_topics: legacy.next_topics ? { ...legacy.next_topics } : null,
    post_processing: {
      latest_status: legacy.latest_status,
      latest_patient_context_snapshot_at: legacy.snapshot_at ? iso(legacy.snapshot_at) : null,
    },
    recordings: legacyRecordingsOf(service, session),
  };
}

// One read of a validated session moves its report preparation on.
function advance(session) {
  const legacy = legacyOf(session);
  if (legacy.status !== 'validated' || legacy.summary || !['queued', 'running'].includes(legacy.latest_status)) return;
  legacy.reads += 1;
  legacy.latest_status = 'running';
  if (legacy.reads < REPORT_READS) return;
  legacy.summary = {
    concise_summary: 'Sleep is improving; work-related worry remains.',
    detailed_summary: 'The patient describes a calmer week and practises the breathing exercise.',
  };
  legacy.next_topics = { content: '- Review the worry diary\n- Prepare the conversation with the manager' };
  legacy.latest_status = 'succeeded';
}

const ownSession = (handler) =>
  signedIn((ctx, user) => {
    const session = ctx.service.clinical.session(user, ctx.params.session_uuid);
    return session ? handler(ctx, user, session) : NOT_FOUND();
  });

const hasActive = (service, session) => legacyRecordingsOf(service, session).some((r) => ACTIVE.has(r.status));

export const operations = {
  getLegacySession: ownSession((ctx, user, session) => {
    advance(session);
    return json(200, legacySessionView(ctx.service, user, session));
  }),

  deleteLegacySession: ownSession((ctx, user, session) => {
    if (hasActive(ctx.service, session)) return error(409, 'conflict', 'A capture of this session is still active.');
    ctx.service.clinical.deleteSession(user, session);
    return { status: 204, headers: {} };
  }),

  updateLegacySessionNotes: ownSession((ctx, user, session) => {
    session.notes = ctx.json.content;
    session.notes_updated_at = Date.now();
    return json(200, { content: session.notes, updated_at: iso(session.notes_updated_at) });
  }),

  updateLegacySessionSummary: ownSession((ctx, user, session) => {
    const legacy = legacyOf(session);
    if (!legacy.summary) return error(409, 'conflict', 'This session has no summary yet.');
    Object.assign(legacy.summary, ctx.json);
    return json(200, { ...legacy.summary });
  }),

  updateLegacySessionNextTopics: ownSession((ctx, user, session) => {
    const legacy = legacyOf(session);
    if (!legacy.next_topics) return error(409, 'conflict', 'This session has no key points yet.');
    legacy.next_topics.content = ctx.json.content;
    return json(200, { ...legacy.next_topics });
  }),

  assignLegacySessionPatient: ownSession((ctx, user, session) => {
    const { clinical } = ctx.service;
    if (legacyOf(session).status === 'validated') return error(409, 'conflict', 'A validated session keeps its patient.');
    const uuid = ctx.json.patient_uuid;
    if (uuid !== null && !clinical.patient(user, uuid))
      return json(400, {
        code: 'validation_error',
        message: 'Invalid input.',
        errors: [{ field: 'patient_uuid', message: 'No such patient.' }],
      });
    session.patient_uuid = uuid;
    return json(200, legacySessionView(ctx.service, user, session));
  }),

  validateLegacySession: ownSession((ctx, user, session) => {
    const legacy = legacyOf(session);
    if (legacy.status === 'validated') return json(200, legacySessionView(ctx.service, user, session));
    if (!session.patient_uuid) return error(400, 'session_validation_missing_patient', 'A patient must be assigned first.');
    const recordings = legacyRecordingsOf(ctx.service, session);
    if (recordings.some((r) => ACTIVE.has(r.status)))
      return error(409, 'session_validation_active_recording', 'A capture is still active.');
    if (!String(session.notes ?? '').trim() && !recordings.some((r) => USABLE.has(r.status))) {
      return error(400, 'session_validation_missing_content', 'The session has neither notes nor a usable capture.');
    }
    Object.assign(legacy, { status: 'validated', latest_status: 'queued', snapshot_at: Date.now(), reads: 0 });
    return json(200, legacySessionView(ctx.service, user, session));
  }),

  listPatientPicker: signedIn((ctx, user) => {
    const list = ctx.service.clinical.patients(user, ctx.query.get('search') ?? '').slice(0, 50);
    return json(
      200,
      list.map((p) => ({ uuid: p.uuid, first_name: p.first_name, last_name: p.last_name, date_of_birth: p.date_of_birth })),
    );
  }),
};
