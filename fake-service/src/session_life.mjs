// What the service does with a session of the current path after its inputs change: the
// captures it holds (those delivered through the recording API, read from the recordings
// store, beside any stored on the session), their statuses once a recording stops, and the
// scripted report generation (waiting for a transcription, processing with progress, then
// ready or failed; a slow case that never ends; a conflict).
//
// Progress is counted in reads of the session's detail, so a test drives it by polling,
// whatever clock its page runs on. The finalization of a closed capture takes a short real
// time (`finalizeMs`), as a transcription would.

export const DEFAULT_GENERATION = Object.freeze({
  // ready | failed | stuck (stays "processing") | conflict (every generate answers 409)
  outcome: 'ready',
  // Reads of the detail spent in "awaiting_transcription" while a capture is not finalized
  // yet, then in "processing".
  processingPolls: 3,
  // Real time from a capture's audio being closed to the capture being "finalized".
  finalizeMs: 2000,
});

const ACTIVE = new Set(['recording', 'stopping', 'finalizing', 'interrupted']);
const BYTES_PER_MS = 32; // 16 kHz, 16-bit mono
// How much shorter than its span (declaration to stop) a capture's audio may be and still be
// whole: the stop reaches the service a delivery pass after the capture ended.
export const SPAN_SLACK_MS = 5000;

/** Whether the client told the service that the capture lost audio (buffers or segments). */
export function clientReportedLoss(incidents) {
  return incidents.some(
    (i) =>
      i.code === 'tauri_capture_data_loss' &&
      (Number(i.details?.lost_buffer_count ?? 0) > 0 || Number(i.details?.lost_segment_count ?? 0) > 0),
  );
}

/** What a finalized capture holds of its span: "partial" when audio is known to be missing. */
export function completeness({ missingSegments, reportedLoss, audioMs, spanMs }) {
  const short = Number.isFinite(spanMs) && spanMs - audioMs > SPAN_SLACK_MS;
  return missingSegments > 0 || reportedLoss || short ? 'partial' : 'complete';
}
const iso = (ms) => (ms === null || ms === undefined ? null : new Date(ms).toISOString());

/** True when the PCM holds no sample above a whisper. */
function silent(pcm) {
  for (let i = 0; i + 1 < pcm.length; i += 2) if (Math.abs(pcm.readInt16LE(i)) > 64) return false;
  return true;
}

export class SessionLife {
  constructor(recordings) {
    this.recordings = recordings;
    this.reset();
  }

  reset() {
    this.script = { ...DEFAULT_GENERATION };
    this.generations = new Map(); // session uuid -> { polls, outcome }
    this.finalized = new Map(); // recording uuid -> capture fields fixed at finalization
  }

  /** The captures delivered through the recording API for one session, as the session shows them. */
  delivered(session, now = Date.now()) {
    const out = [];
    for (const id of this.recordings.recordings.keys()) {
      const r = this.recordings.current(id);
      if (r.session_uuid !== session.uuid) continue;
      out.push(this.capture(session, r, now));
    }
    return out.sort((a, b) => Date.parse(a.started_at) - Date.parse(b.started_at));
  }

  capture(session, r, now) {
    const base = {
      uuid: r.recording_uuid,
      started_at: iso(r.created_at),
      capture_closed_at: null,
      ended_at: null,
      available_audio_duration_ms: null,
      audio_completeness: null,
      missing_audio_segment_count: null,
      diagnostic_codes: [],
      diagnostic_status: null,
    };
    const fixed = this.finalized.get(r.recording_uuid);
    if (fixed) {
      // A loss the client reported after the finalization still marks the capture.
      if (fixed.status === 'finalized' && fixed.audio_completeness !== 'partial' && clientReportedLoss(r.incidents))
        fixed.audio_completeness = 'partial';
      return { ...base, ...fixed };
    }
    const closedAt = r.audio_segments_closed_at ? Date.parse(r.audio_segments_closed_at) : null;
    switch (r.status) {
      case 'recording':
      case 'interrupted':
        return { ...base, status: r.status };
      case 'stopping':
        return { ...base, status: 'stopping', capture_closed_at: iso(r.stopped_at) };
      case 'cancelled':
        return { ...base, status: 'cancelled', capture_closed_at: iso(closedAt), ended_at: iso(closedAt) };
      case 'completed': {
        if (now - closedAt < this.script.finalizeMs)
          return { ...base, status: 'finalizing', capture_closed_at: iso(r.stopped_at ?? closedAt) };
        // Finalized once, with what was received; the session's inputs changed.
        const pcm = this.recordings.audio(r.recording_uuid) ?? Buffer.alloc(0);
        const expected = r.stop_segment_count ?? r.confirmed.size;
        const noSignal = pcm.length === 0 || silent(pcm);
        const audioMs = Math.floor(pcm.length / BYTES_PER_MS);
        let missingSegments = 0;
        for (let i = 0; i < expected; i++) if (!r.confirmed.has(i)) missingSegments += 1;
        const fields = {
          status: pcm.length === 0 ? 'failed' : 'finalized',
          capture_closed_at: iso(r.stopped_at ?? closedAt),
          ended_at: iso(closedAt + this.script.finalizeMs),
          available_audio_duration_ms: audioMs,
          audio_completeness: completeness({
            missingSegments,
            reportedLoss: clientReportedLoss(r.incidents),
            audioMs,
            spanMs: (r.stopped_at ?? closedAt) - r.created_at,
          }),
          missing_audio_segment_count: missingSegments,
          diagnostic_codes: noSignal ? ['backend_audio_no_usable_signal'] : [],
          diagnostic_status: noSignal ? 'error' : null,
        };
        this.finalized.set(r.recording_uuid, fields);
        if (!noSignal) this.inputsChanged(session);
        return { ...base, ...fields };
      }
      default:
        return { ...base, status: r.status };
    }
  }

  /** Every capture of the session: stored ones, then delivered ones. */
  captures(session, now = Date.now()) {
    return [...session.recordings.map((c) => ({ ...c })), ...this.delivered(session, now)];
  }

  hasActiveCapture(session) {
    return this.captures(session).some((c) => ACTIVE.has(c.status));
  }

  /** Notes or a capture changed: a new report may be asked for; a held one is out of date. */
  inputsChanged(session) {
    if (session.report_status === 'processing' || session.report_status === 'awaiting_transcription') return;
    session.can_generate_report = true;
    if (session.report) session.report_inputs_changed = true;
  }

  /** Notes were saved. Empty notes with nothing else to use leave nothing to generate from. */
  notesSaved(session) {
    const usable = session.notes.trim() !== '' || this.captures(session).some((c) => c.status === 'finalized');
    if (usable) this.inputsChanged(session);
    else if (!session.report && session.report_status === 'none') session.can_generate_report = false;
  }

  /** Starts a generation: null when the service refuses it (409), else the session changed. */
  generate(session) {
    if (this.script.outcome === 'conflict' || !session.can_generate_report) return null;
    if (session.report_status === 'processing' || session.report_status === 'awaiting_transcription') return null;
    this.generations.set(session.uuid, { polls: 0, outcome: this.script.outcome, processingPolls: this.script.processingPolls });
    session.can_generate_report = false;
    session.report_status = this.hasActiveCapture(session) ? 'awaiting_transcription' : 'processing';
    return session;
  }

  /** One read of the session's detail: a running generation moves on. */
  advance(session) {
    const run = this.generations.get(session.uuid);
    if (!run) return;
    if (session.report_status === 'awaiting_transcription') {
      if (!this.hasActiveCapture(session)) session.report_status = 'processing';
      return;
    }
    if (session.report_status !== 'processing') {
      this.generations.delete(session.uuid);
      return;
    }
    if (run.outcome === 'stuck') return;
    run.polls += 1;
    if (run.polls < run.processingPolls) return;
    this.generations.delete(session.uuid);
    if (run.outcome === 'failed') {
      session.report_status = 'failed';
      session.can_generate_report = true;
      return;
    }
    session.report = reportFrom(session, this.captures(session));
    session.report_status = 'ready';
    session.report_inputs_changed = false;
    session.can_generate_report = false;
  }
}

/** A report made from what the session holds, as the service's writer would phrase it. */
function reportFrom(session, captures) {
  const notes = session.notes.trim();
  const heard = captures.filter((c) => c.status === 'finalized').reduce((sum, c) => sum + (c.available_audio_duration_ms ?? 0), 0);
  const sources = [notes ? 'the session notes' : null, heard ? `${Math.round(heard / 1000)} s of captured audio` : null]
    .filter(Boolean)
    .join(' and ');
  return {
    concise_summary: `Session reviewed from ${sources || 'the available elements'}.`,
    detailed_summary: notes
      ? `Main points raised:\n\n${notes
          .split('\n')
          .filter((l) => l.trim())
          .slice(0, 5)
          .map((l) => `- ${l.replace(/^[-#*\s]+/, '')}`)
          .join('\n')}`
      : 'The session was captured; the main points are to be reviewed.',
    next_session_topics: '- Review what changed since this session\n- Agree on the next step together',
    concise_summary_is_custom: false,
    detailed_summary_is_custom: false,
    next_session_topics_is_custom: false,
  };
}
