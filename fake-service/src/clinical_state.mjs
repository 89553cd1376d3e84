// The clinical workspace of each user, in memory: patients (identity, contact, notes, the
// follow-up summary the service derives) and sessions of the current recording path, with
// their notes and report sections. This is the one store of patients and sessions: the
// documents' operations (notes, report, record exports) read and write it too.
// Every user starts with a seeded practice made relative to the moment it is first read, so
// a fresh sign-in shows sessions today, yesterday, this week and older, plus a few records
// under fixed UUIDs (SEED) that a test or a person can open by address.
import { randomUUID } from 'node:crypto';

export const SEED = Object.freeze({
  // A patient with weekly sessions on fixed dates, newest first: the first has notes and a report.
  patient: '0a7e1e00-0000-4000-8000-000000000001',
  // A patient without sessions.
  otherPatient: '0a7e1e00-0000-4000-8000-000000000002',
  session: (n) => `5e551000-0000-4000-8000-${String(n).padStart(12, '0')}`,
  sessionCount: 13,
  // A session without a patient.
  unassignedSession: '5e551000-0000-4000-8000-000000000099',
});

const DAY = 24 * 3600 * 1000;
const ACTIVE_CAPTURE = new Set(['recording', 'stopping', 'finalizing', 'interrupted']);
const REPORT_IN_PROGRESS = new Set(['processing', 'awaiting_transcription']);

// [first, last, date of birth, sex, e-mail, phone, city]
const PEOPLE = [
  ['Camille', 'Durand', '1987-04-12', 'F', 'camille.durand@example.org', '+33 6 12 34 56 78', 'Lyon'],
  ['Lucas', 'Martin', '1992-11-03', 'M', 'lucas.martin@example.org', '+33 6 98 76 54 32', 'Paris'],
  ['Léa', 'Bernard', '2001-02-28', 'F', '', '+33 7 11 22 33 44', 'Nantes'],
  ['Hugo', 'Petit', null, '', '', '', ''],
  ['Chloé', 'Dubois', '1979-07-21', 'F', 'chloe.dubois@example.org', '', 'Bordeaux'],
  ['Nathan', 'Moreau', '1995-09-15', 'M', 'nathan.moreau@example.org', '+33 6 45 67 89 01', 'Lille'],
  ['Emma', 'Laurent', '1984-01-30', 'F', 'emma.laurent@example.org', '', ''],
  ['Louis', 'Simon', '1969-12-05', 'M', '', '+33 6 23 45 67 89', 'Toulouse'],
  ['Manon', 'Michel', '1999-05-09', 'F', 'manon.michel@example.org', '+33 6 34 56 78 90', 'Rennes'],
  ['Jules', 'Lefèvre', '1990-03-17', 'M', 'jules.lefevre@example.org', '', 'Marseille'],
  ['Inès', 'Leroy', '2004-08-24', 'F', '', '', 'Grenoble'],
  ['Gabriel', 'Roux', '1975-10-11', 'M', 'gabriel.roux@example.org', '+33 6 56 78 90 12', 'Nice'],
  ['Sarah', 'David', '1988-06-02', 'F', 'sarah.david@example.org', '+33 6 67 89 01 23', 'Strasbourg'],
  ['Arthur', 'Bertrand', null, 'U', 'arthur.bertrand@example.org', '', ''],
  ['Jade', 'Morel', '1996-12-19', 'F', 'jade.morel@example.org', '+33 6 78 90 12 34', 'Montpellier'],
  ['Raphaël', 'Fournier', '1983-02-07', 'M', '', '+33 6 89 01 23 45', 'Dijon'],
  ['Alice', 'Girard', '1993-04-26', 'F', 'alice.girard@example.org', '', 'Angers'],
  ['Adam', 'Bonnet', '1971-08-13', 'M', 'adam.bonnet@example.org', '+33 6 90 12 34 56', 'Tours'],
  ['Lina', 'Dupont', '2000-10-01', 'F', 'lina.dupont@example.org', '+33 6 01 23 45 67', 'Reims'],
  ['Paul', 'Lambert', '1965-05-22', 'M', '', '', 'Brest'],
  ['Zoé', 'Fontaine', '1998-01-14', 'F', 'zoe.fontaine@example.org', '+33 6 13 24 35 46', 'Caen'],
  ['Ethan', 'Rousseau', '1991-07-08', 'M', 'ethan.rousseau@example.org', '', 'Metz'],
  ['Rose', 'Vincent', '1986-09-29', 'F', '', '+33 6 24 35 46 57', 'Nancy'],
  ['Tom', 'Muller', '1980-03-03', 'I', 'tom.muller@example.org', '+33 6 35 46 57 68', 'Mulhouse'],
  ['Anna', 'Lefebvre', '1994-11-27', 'F', 'anna.lefebvre@example.org', '', 'Rouen'],
  ['Noah', 'Faure', '2002-06-16', 'M', '', '+33 6 46 57 68 79', 'Limoges'],
  ['Mila', 'André', '1977-02-10', 'F', 'mila.andre@example.org', '+33 6 57 68 79 80', 'Amiens'],
  ['Léo', 'Mercier', '1989-12-31', 'M', 'leo.mercier@example.org', '', 'Poitiers'],
  ['Julia', 'Blanc', '1997-04-04', 'F', '', '', 'Annecy'],
  ['Victor', 'Guerin', '1982-08-18', 'M', 'victor.guerin@example.org', '+33 6 68 79 80 91', 'Pau'],
  ['Eva', 'Boyer', '1985-05-05', 'F', 'eva.boyer@example.org', '+33 6 79 80 91 02', 'Nîmes'],
  ['Maël', 'Garnier', '2003-03-23', 'M', '', '+33 6 80 91 02 13', 'Vannes'],
  ['Lou', 'Chevalier', '1978-07-07', 'F', 'lou.chevalier@example.org', '', 'Chambéry'],
  ['Sacha', 'François', null, 'U', '', '', ''],
];

const SUMMARY = {
  current_situation: 'Sleep has become more regular; work-related worry remains the main theme.',
  recent_evolution: 'Uses the breathing exercise most evenings and reports fewer night-time awakenings.',
  next_steps: 'Review the worry diary together and prepare the conversation with the manager.',
};

const FOLLOW_UP = () => [
  {
    uuid: randomUUID(),
    kind: 'goal',
    title: 'Sleep through the night',
    description: 'Fewer than two awakenings per night over a week.',
    lifecycle_status: 'active',
    progress_state: 'improving',
    latest_observation: { content: 'Three calm nights in a row last week.' },
  },
  {
    uuid: randomUUID(),
    kind: 'goal',
    title: 'Talk to the manager about workload',
    description: '',
    lifecycle_status: 'active',
    progress_state: 'needs_consolidation',
    latest_observation: null,
  },
  {
    uuid: randomUUID(),
    kind: 'symptom',
    title: 'Morning anxiety',
    description: 'Tightness in the chest before leaving home.',
    lifecycle_status: 'active',
    progress_state: 'stable',
    latest_observation: { content: 'Still present on Mondays.' },
  },
  {
    uuid: randomUUID(),
    kind: 'goal',
    title: 'Resume running',
    description: '',
    lifecycle_status: 'paused',
    progress_state: null,
    latest_observation: null,
  },
];

const REPORT = {
  concise_summary: 'Follow-up session focused on **sleep** and work-related worry.',
  detailed_summary:
    'The patient describes a calmer week.\n\n- Uses the breathing exercise in the evening\n- Fewer awakenings\n- Worry peaks on Sunday evenings',
  next_session_topics: '- Review the worry diary\n- Prepare the conversation with the manager',
  concise_summary_is_custom: false,
  detailed_summary_is_custom: true,
  next_session_topics_is_custom: false,
};

const SEED_NOTES =
  '## Presenting concerns\n\nSleep has improved since the last session.\n\n- Practising the breathing exercise daily\n- Fewer late-night worries\n';
const SEED_REPORT = {
  concise_summary: 'Sleep is improving; the breathing exercise helps.',
  detailed_summary: 'The patient reports better sleep and practises the breathing exercise every evening.',
  next_session_topics: '- Review the sleep diary\n- Plan a gradual return to sport',
  concise_summary_is_custom: false,
  detailed_summary_is_custom: false,
  next_session_topics_is_custom: false,
};
// The fixed patient's newest session; the others follow a week apart.
const SEED_FIRST_SESSION_AT = Date.UTC(2026, 10, 30, 9, 30);

const TITLES = ['Follow-up session', 'Initial assessment', 'Weekly session', 'Review of goals', 'Session after the holidays'];

const iso = (ms) => new Date(ms).toISOString();
// Accents and case aside, and every apostrophe one: "D’Aubigné" and "d'aubigne" are the same.
const fold = (s) =>
  String(s)
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .replace(/[\u2018\u2019\u02bc`\u00b4]/gu, "'")
    .toLowerCase();
// Where a search word may start in a name: at its beginning and after each space, hyphen or
// apostrophe ("aub", "lef" and "d'aub" all find "D'Aubigné-Lefèvre").
const wordStarts = (name) => {
  const folded = fold(name);
  return [folded, ...[...folded.matchAll(/[\s'\p{Pd}]+/gu)].map((m) => folded.slice(m.index + m[0].length))].filter(Boolean);
};

/** Local midnight of the day holding `ms`, or of the day `back` days before it. */
function localMidnight(ms, back = 0) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - back).getTime();
}

/** Midnight (UTC) of the Monday of the week holding `ms`. */
function weekStart(ms) {
  const d = new Date(ms);
  const day = (d.getUTCDay() + 6) % 7;
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()) - day * DAY;
}

function blankPatient(fields) {
  return {
    uuid: randomUUID(),
    first_name: '',
    last_name: '',
    date_of_birth: null,
    sex: '',
    email: '',
    phone_number: '',
    city: '',
    address: '',
    misc: '',
    is_demo: false,
    manual_notes: '',
    record_update_status: 'up_to_date',
    summary: null,
    follow_up_items: [],
    context: '',
    created_at: Date.now(),
    ...fields,
  };
}

function blankSession(fields) {
  return {
    uuid: randomUUID(),
    title: 'New session',
    title_source: 'generated',
    created_at: Date.now(),
    is_demo: false,
    patient_uuid: null,
    notes: '',
    notes_updated_at: null,
    report: null,
    report_status: 'none',
    can_generate_report: false,
    report_inputs_changed: false,
    report_auto_generation_delay_seconds: 600,
    recordings: [],
    capture_duration_ms: 0,
    ...fields,
  };
}

/** The demo practice, dated from `now`. */
function seed(now) {
  const patients = PEOPLE.map(([first_name, last_name, date_of_birth, sex, email, phone_number, city], i) =>
    blankPatient({ first_name, last_name, date_of_birth, sex, email, phone_number, city, created_at: now - (PEOPLE.length - i) * 5 * DAY }),
  );
  // Two fictional examples, shown with their badge.
  patients.push(
    blankPatient({
      first_name: 'Alex',
      last_name: 'Exemple',
      date_of_birth: '1990-06-15',
      sex: 'U',
      is_demo: true,
      email: 'alex@example.org',
      manual_notes: 'A **fictional** patient to explore the record.',
      summary: { ...SUMMARY },
      follow_up_items: FOLLOW_UP(),
      context: 'Alex is a fictional patient.\nThe context gathers what validated sessions tell about the follow-up.',
    }),
  );
  patients.push(blankPatient({ first_name: 'Sam', last_name: 'Démo', is_demo: true }));
  const [camille, lucas, lea, hugo, chloe, nathan, emma] = patients;
  Object.assign(camille, {
    address: '12 rue des Lilas',
    misc: 'Prefers morning appointments.',
    manual_notes: '## Notes\n\nFirst contact through her GP.',
    summary: { ...SUMMARY },
    follow_up_items: FOLLOW_UP(),
    context: 'Camille started the follow-up in spring.\nShe works as a nurse on night shifts.',
  });
  Object.assign(lucas, {
    record_update_status: 'waiting_for_report',
    summary: { current_situation: 'Adjusting to a new job.', recent_evolution: '', next_steps: 'Weekly sessions for a month.' },
  });
  Object.assign(lea, { record_update_status: 'updating' });
  Object.assign(chloe, { record_update_status: 'failed' });

  const sessions = [];
  const add = (patient, ageMs, extra = {}) => {
    const s = blankSession({
      patient_uuid: patient?.uuid ?? null,
      created_at: now - ageMs,
      title: TITLES[sessions.length % TITLES.length],
      title_source: 'user',
      notes: 'Notes taken during the session.',
      report_status: 'ready',
      report: { ...REPORT },
      can_generate_report: true,
      capture_duration_ms: 20 * 60000 + (sessions.length % 7) * 311000,
      ...extra,
    });
    sessions.push(s);
    return s;
  };
  const HOUR = 3600 * 1000;
  // The recent sessions sit on the days the list groups them by, in the local time zone,
  // whatever the hour: just after midnight, today's three are minutes old, not hours.
  const sinceMidnight = now - localMidnight(now);
  const today = (hours) => Math.min(hours * HOUR, (sinceMidnight * hours) / 4);
  const onDay = (back, hour) => now - (localMidnight(now, back) + hour * HOUR);
  add(camille, today(1));
  add(lucas, today(2), { report_status: 'processing', report: null, title: 'Weekly session' });
  add(nathan, today(3), { report_status: 'none', report: null, notes: '', capture_duration_ms: 0, can_generate_report: false });
  add(camille, onDay(1, 22));
  add(emma, onDay(1, 19), { report_status: 'failed', report: null });
  add(null, onDay(1, 18), {
    uuid: SEED.unassignedSession,
    title: 'Supervision notes',
    report_status: 'none',
    report: null,
    capture_duration_ms: 0,
  });
  for (let d = 2; d <= 7; d++) add(patients[(d * 3) % PEOPLE.length], onDay(d, 24 - d));
  // Camille's history: enough sessions for several pages of her record's strip.
  for (let w = 1; w <= 24; w++) add(camille, 7 * DAY + w * 7 * DAY + 3 * HOUR);
  for (let i = 0; i < 16; i++) add(patients[(i * 5 + 1) % PEOPLE.length], 9 * DAY + i * 4 * DAY + (i % 5) * HOUR);
  add(hugo, 40 * DAY, { report_status: 'none', report: null, notes: '' });
  add(patients[PEOPLE.length], onDay(3, 23), { is_demo: true, title: 'Example session' });

  // The records under fixed UUIDs.
  const fixed = blankPatient({
    uuid: SEED.patient,
    first_name: 'Margot',
    last_name: 'Lemaire',
    date_of_birth: '1986-03-14',
    sex: 'F',
    email: 'margot.lemaire@example.org',
    phone_number: '+33 6 21 43 65 87',
    city: 'Orléans',
    created_at: now - 200 * DAY,
  });
  patients.push(fixed, blankPatient({ uuid: SEED.otherPatient, first_name: 'Pierre', last_name: 'Perrin', created_at: now - 190 * DAY }));
  for (let n = 1; n <= SEED.sessionCount; n++) {
    sessions.push(
      blankSession({
        uuid: SEED.session(n),
        patient_uuid: fixed.uuid,
        title: `Session ${SEED.sessionCount + 1 - n}`,
        title_source: 'user',
        created_at: SEED_FIRST_SESSION_AT - (n - 1) * 7 * DAY,
        ...(n === 1
          ? {
              notes: SEED_NOTES,
              report: { ...SEED_REPORT },
              report_status: 'ready',
              can_generate_report: true,
              capture_duration_ms: 45 * 60000,
            }
          : {}),
      }),
    );
  }
  return { patients, sessions };
}

export class Clinical {
  /** `life` (session_life.mjs) adds the delivered captures and the report generation. */
  constructor(life = null) {
    this.life = life;
    this.reset();
  }

  reset() {
    this.practices = new Map(); // user id -> { patients: [], sessions: [] }
  }

  of(user, now = Date.now()) {
    let practice = this.practices.get(user.id);
    if (!practice) {
      practice = seed(now);
      this.practices.set(user.id, practice);
    }
    return practice;
  }

  patient(user, uuid) {
    return this.of(user).patients.find((p) => p.uuid === uuid);
  }

  session(user, uuid) {
    return this.of(user).sessions.find((s) => s.uuid === uuid);
  }

  lastSessionAt(user, patient) {
    let last = null;
    for (const s of this.of(user).sessions)
      if (s.patient_uuid === patient.uuid && (last === null || s.created_at > last)) last = s.created_at;
    return last === null ? null : iso(last);
  }

  /** Patients by last then first name; `search` words each start a first or last name, or a part of one. */
  patients(user, search = '') {
    const words = fold(search).split(/\s+/).filter(Boolean);
    return this.of(user)
      .patients.filter((p) => {
        const names = [...wordStarts(p.first_name), ...wordStarts(p.last_name)];
        return words.every((w) => names.some((n) => n.startsWith(w)));
      })
      .sort((a, b) => fold(a.last_name).localeCompare(fold(b.last_name)) || fold(a.first_name).localeCompare(fold(b.first_name)));
  }

  /** Sessions newest first, of one patient when asked. */
  sessions(user, patientUuid) {
    return this.of(user)
      .sessions.filter((s) => !patientUuid || s.patient_uuid === patientUuid)
      .sort((a, b) => b.created_at - a.created_at);
  }

  /** 409 material: a capture still running or a report being made for one of the patient's sessions. */
  busy(user, patient) {
    return this.of(user).sessions.some(
      (s) =>
        s.patient_uuid === patient.uuid &&
        (REPORT_IN_PROGRESS.has(s.report_status) || this.captures(s).some((r) => ACTIVE_CAPTURE.has(r.status))),
    );
  }

  /** The session's captures: stored ones and, with the session life, delivered ones. */
  captures(session) {
    return this.life ? this.life.captures(session) : session.recordings.map((r) => ({ ...r }));
  }

  hasActiveCapture(session) {
    return this.captures(session).some((r) => ACTIVE_CAPTURE.has(r.status));
  }

  deleteSession(user, session) {
    const practice = this.of(user);
    practice.sessions = practice.sessions.filter((s) => s !== session);
  }

  deletePatient(user, patient) {
    const practice = this.of(user);
    practice.patients = practice.patients.filter((p) => p !== patient);
    practice.sessions = practice.sessions.filter((s) => s.patient_uuid !== patient.uuid);
  }

  addPatient(user, fields) {
    const patient = blankPatient(fields);
    this.of(user).patients.push(patient);
    return patient;
  }

  addSession(user, fields) {
    const session = blankSession(fields);
    this.of(user).sessions.push(session);
    return session;
  }

  summary(user, now = Date.now()) {
    const { patients, sessions } = this.of(user);
    const monday = weekStart(now);
    const week = sessions.filter((s) => s.created_at >= monday);
    const total = (list) => list.reduce((sum, s) => sum + s.capture_duration_ms, 0);
    return {
      patient_count: patients.length,
      sessions_total_count: sessions.length,
      capture_duration_total_ms: total(sessions),
      sessions_this_week_count: week.length,
      capture_duration_this_week_ms: total(week),
    };
  }

  // ---------- the answers' shapes ----------

  patientListView(user, p) {
    return {
      uuid: p.uuid,
      first_name: p.first_name,
      last_name: p.last_name,
      date_of_birth: p.date_of_birth,
      last_session_at: this.lastSessionAt(user, p),
      is_demo: p.is_demo,
    };
  }

  patientView(user, p) {
    const { context, created_at, ...shown } = p;
    void context;
    void created_at;
    return {
      ...shown,
      summary: p.summary ? { ...p.summary } : null,
      follow_up_items: p.follow_up_items.map((f) => ({ ...f })),
      last_session_at: this.lastSessionAt(user, p),
    };
  }

  patientRef(user, uuid) {
    const p = uuid ? this.patient(user, uuid) : undefined;
    return p ? { uuid: p.uuid, first_name: p.first_name, last_name: p.last_name } : null;
  }

  sessionListView(user, s) {
    return {
      uuid: s.uuid,
      title: s.title,
      created_at: iso(s.created_at),
      is_demo: s.is_demo,
      patient: this.patientRef(user, s.patient_uuid),
    };
  }

  sessionView(user, s) {
    // The captures first: one that finalizes now changes the session's derived fields.
    const recordings = this.captures(s);
    return {
      uuid: s.uuid,
      title: s.title,
      title_source: s.title_source,
      created_at: iso(s.created_at),
      is_demo: s.is_demo,
      patient: this.patientRef(user, s.patient_uuid),
      notes: { content: s.notes, updated_at: s.notes_updated_at ? iso(s.notes_updated_at) : null },
      report: s.report ? { ...s.report } : null,
      report_status: s.report_status,
      can_generate_report: s.can_generate_report,
      report_inputs_changed: s.report_inputs_changed,
      report_auto_generation_delay_seconds: s.report_auto_generation_delay_seconds,
      recordings,
    };
  }
}
