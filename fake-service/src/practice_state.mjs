// What each account tells the service about its practice (profile, context, profile setup),
// the legal documents in force with every acceptance, and the referral programme: in memory,
// seeded so the demo account is set up and up to date while a fresh account has to set its
// profile up and accept the documents first.
import { createHash, randomUUID } from 'node:crypto';
import { DEMO_EMAIL } from './accounts_state.mjs';

const item = (slug, label, order, is_other = false) => ({ slug, label, order, is_other });
const other = (slug = 'autre') => item(slug, 'Autre (préciser)', 99, true);

export const PROFESSIONS = [
  {
    type: 'psychologue',
    name: 'Psychologue',
    groups: [
      {
        type: 'courant',
        order: 1,
        required: true,
        items: [
          item('tcc', 'TCC', 1),
          item('psychanalyse', 'Psychanalyse', 2),
          item('systemique', 'Systémique', 3),
          item('emdr', 'EMDR', 4),
          item('act', 'ACT', 5),
          other(),
        ],
      },
      {
        type: 'specialite',
        order: 2,
        required: false,
        items: [
          item('adultes', 'Adultes', 1),
          item('enfant_adolescent', 'Enfants et adolescents', 2),
          item('psychotraumatologie', 'Psychotraumatologie', 3),
          item('tca', 'TCA', 4),
          other(),
        ],
      },
    ],
  },
  {
    type: 'psychiatre',
    name: 'Psychiatre',
    groups: [
      { type: 'courant', order: 1, required: false, items: [item('tcc', 'TCC', 1), item('psychodynamique', 'Psychodynamique', 2)] },
      {
        type: 'specialite',
        order: 2,
        required: true,
        items: [item('adultes', 'Adultes', 1), item('psychose', 'Psychose', 2), item('troubles_humeur', 'Troubles de l’humeur', 3)],
      },
    ],
  },
  {
    type: 'neuropsychologue',
    name: 'Neuropsychologue',
    groups: [
      {
        type: 'axe',
        order: 1,
        required: true,
        items: [item('tdah', 'TDAH', 1), item('tsa', 'TSA', 2), item('plaintes_mnesiques', 'Plaintes mnésiques', 3), other('autre_neuro')],
      },
    ],
  },
  {
    type: 'dieteticien',
    name: 'Diététicien',
    groups: [
      {
        type: 'axe',
        order: 1,
        required: false,
        items: [item('nutrition_clinique', 'Nutrition clinique', 1), item('tca', 'TCA', 2), other('autre_diet')],
      },
    ],
  },
];

export const COUNTRIES = [
  { code: 'FR', name: 'France', subdivision_requirement: 'none', subdivisions: [] },
  {
    code: 'BE',
    name: 'Belgique',
    subdivision_requirement: 'optional',
    subdivisions: [
      { code: 'BE-BRU', name: 'Bruxelles-Capitale' },
      { code: 'BE-WAL', name: 'Wallonie' },
      { code: 'BE-VLG', name: 'Flandre' },
    ],
  },
  {
    code: 'CA',
    name: 'Canada',
    subdivision_requirement: 'required',
    subdivisions: [
      { code: 'CA-QC', name: 'Québec' },
      { code: 'CA-ON', name: 'Ontario' },
      { code: 'CA-NB', name: 'Nouveau-Brunswick' },
    ],
  },
  { code: 'CH', name: 'Suisse', subdivision_requirement: 'none', subdivisions: [] },
];

// Documents by block: "common" for everyone, else the country they add rules for. A block's
// languages are those all its documents exist in.
const defaultCatalogue = () => [
  {
    code: 'terms',
    block: 'common',
    name: { en: 'Terms of service', fr: 'Conditions générales d’utilisation' },
    version: '3.0',
    previous: null,
    locales: ['en', 'fr'],
    informational: false,
    deadline: null,
  },
  {
    code: 'dpa',
    block: 'common',
    name: { en: 'Data processing agreement', fr: 'Accord de traitement des données' },
    version: '2.1',
    previous: null,
    locales: ['en', 'fr'],
    informational: false,
    deadline: null,
  },
  {
    code: 'privacy',
    block: 'common',
    name: { en: 'Privacy notice', fr: 'Politique de confidentialité' },
    version: '1.4',
    previous: null,
    locales: ['en', 'fr'],
    informational: true,
    deadline: null,
  },
  {
    code: 'hds',
    block: 'FR',
    name: { en: 'Health data hosting terms', fr: 'Conditions d’hébergement des données de santé' },
    version: '1.0',
    previous: null,
    locales: ['fr'],
    informational: false,
    deadline: null,
  },
  {
    code: 'qc-privacy',
    block: 'CA',
    name: { en: 'Québec privacy addendum', fr: 'Avenant vie privée du Québec' },
    version: '1.0',
    previous: null,
    locales: ['en', 'fr'],
    informational: false,
    deadline: null,
  },
];

const DEMO_PROFILE = () => ({
  profession_types: ['psychologue'],
  primary_profession_type: 'psychologue',
  facet_selections: [
    { type: 'courant', slug: 'tcc', custom_text: '' },
    { type: 'specialite', slug: 'adultes', custom_text: '' },
  ],
});
const DEMO_CONTEXT = () => ({ practice_language: 'fr', practice_jurisdictions: [{ country_code: 'FR', subdivision_codes: [] }] });

const PROGRAM = Object.freeze({ welcome_amount_minor: 3000, reward_amount_minor: 5000, threshold_minor: 10000, waiting_days: 30 });

export class Practice {
  constructor() {
    this.reset();
  }

  reset() {
    this.catalogue = defaultCatalogue();
    this.users = new Map(); // user id -> entry
    this.tokens = new Map(); // acceptance token -> { userId, key }
    this.codes = new Map(); // referral code -> user id
  }

  of(user) {
    let entry = this.users.get(user.id);
    if (!entry) {
      const fresh = Boolean(user.needs_profile_setup);
      entry = {
        profile: fresh ? null : DEMO_PROFILE(),
        context: fresh ? null : DEMO_CONTEXT(),
        // document code -> { version, locale }
        accepted: new Map(),
        referral: {
          code: null,
          received: null,
          admissionsOpen: true,
          referrals: [],
          credits: [],
          balance: { status: 'available', available_minor: 0 },
        },
      };
      if (!fresh)
        for (const doc of this.applicable(entry.context.practice_jurisdictions))
          if (!doc.informational)
            entry.accepted.set(doc.code, {
              version: doc.version,
              locale: doc.locales.includes(user.language) ? user.language : doc.locales[0],
            });
      this.users.set(user.id, entry);
      if (user.email === DEMO_EMAIL) this.seedDemoReferrals(user);
    }
    return entry;
  }

  applicable(jurisdictions) {
    const countries = new Set((jurisdictions ?? []).map((j) => j.country_code));
    return this.catalogue.filter((d) => d.block === 'common' || countries.has(d.block));
  }

  /** The blocks of documents for these places, as this user stands with them. */
  blocks(user, jurisdictions, requested = [], { withStatus = false } = {}) {
    const entry = this.of(user);
    const docs = this.applicable(jurisdictions);
    const byBlock = new Map();
    for (const doc of docs) {
      if (!byBlock.has(doc.block)) byBlock.set(doc.block, []);
      byBlock.get(doc.block).push(doc);
    }
    const blocks = [];
    for (const [block, list] of byBlock) {
      const locales = ['en', 'fr'].filter((l) => list.every((d) => d.locales.includes(l)));
      const blockId = block === 'common' ? 'common' : `country-${block}`;
      const previous = list.map((d) => entry.accepted.get(d.code)?.locale).find(Boolean) ?? null;
      const asked = requested.find((r) => r.block_id === blockId)?.locale;
      const selected = locales.includes(asked)
        ? asked
        : locales.includes(previous)
          ? previous
          : locales.includes(user.language)
            ? user.language
            : locales[0];
      const view = (d) => {
        const accepted = entry.accepted.get(d.code);
        const base = {
          code: d.code,
          name: d.name[selected] ?? d.name.en,
          version: d.version,
          url: `https://legal.nuvra.example/${selected}/${d.code}/${d.version}/`,
        };
        if (withStatus)
          base.status = d.informational
            ? 'information'
            : accepted?.version === d.version
              ? 'accepted'
              : d.deadline
                ? 'upcoming'
                : 'pending';
        return base;
      };
      const contractual = list.filter((d) => !d.informational);
      const needs = contractual.some((d) => entry.accepted.get(d.code)?.version !== d.version);
      const changeOf = (d) => {
        const accepted = entry.accepted.get(d.code);
        if (!accepted) return { kind: 'first_acceptance', previous_version: null };
        if (accepted.version !== d.version) return { kind: 'updated', previous_version: accepted.version };
        return { kind: 'unchanged', previous_version: null };
      };
      blocks.push({
        block_id: blockId,
        kind: block === 'common' ? 'common' : 'jurisdiction',
        jurisdictions: block === 'common' ? [] : [{ country_code: block, subdivision_code: null }],
        documents: withStatus ? contractual.map(view) : needs ? contractual.map((d) => ({ ...view(d), change: changeOf(d) })) : [],
        informational_documents: list.filter((d) => d.informational).map(view),
        available_legal_locales: locales,
        selected_legal_locale: selected,
        previous_legal_locale: previous,
      });
    }
    return blocks;
  }

  /** A token naming exactly this set of documents, versions and languages for this user. */
  token(user, blocks) {
    const key = JSON.stringify(blocks.map((b) => [b.block_id, b.selected_legal_locale, b.documents.map((d) => `${d.code}@${d.version}`)]));
    const token = createHash('sha256').update(`${user.id}:${key}:${randomUUID()}`).digest('hex').slice(0, 32);
    this.tokens.set(token, { userId: user.id, key });
    return token;
  }

  preview(user, jurisdictions, requested) {
    const blocks = this.blocks(user, jurisdictions, requested);
    return { blocks, acceptance_token: this.token(user, blocks) };
  }

  /**
   * Checks an acceptance of what these places need: the token must be this user's and name
   * the set that applies now. Returns field errors, or records the acceptance.
   */
  accept(user, jurisdictions, body) {
    const blocks = this.blocks(user, jurisdictions, body.legal_locale_selections ?? []);
    const toAccept = blocks.some((b) => b.documents.length > 0);
    if (!toAccept) return [];
    if (body.accepted_legal_terms !== true)
      return [{ field: 'accepted_legal_terms', message: 'The applicable documents must be accepted.' }];
    const issued = this.tokens.get(body.legal_acceptance_token ?? '');
    const key = JSON.stringify(blocks.map((b) => [b.block_id, b.selected_legal_locale, b.documents.map((d) => `${d.code}@${d.version}`)]));
    if (!issued || issued.userId !== user.id || issued.key !== key)
      return [{ field: 'legal_acceptance_token', message: 'The documents have changed since they were shown. Review them again.' }];
    const entry = this.of(user);
    for (const block of blocks)
      for (const d of block.documents) entry.accepted.set(d.code, { version: d.version, locale: block.selected_legal_locale });
    this.tokens.delete(body.legal_acceptance_token);
    return [];
  }

  status(user) {
    const entry = this.of(user);
    const blocks = this.blocks(user, entry.context?.practice_jurisdictions ?? [], [], { withStatus: true });
    const statuses = blocks.flatMap((b) => b.documents.map((d) => d.status));
    const deadlines = this.applicable(entry.context?.practice_jurisdictions ?? [])
      .filter((d) => d.deadline && entry.accepted.get(d.code)?.version !== d.version)
      .map((d) => d.deadline)
      .sort();
    const pending = statuses.includes('pending');
    const upcoming = statuses.includes('upcoming');
    return {
      is_up_to_date: !pending && !upcoming,
      requires_action: pending,
      has_pending_acceptances: pending || upcoming,
      acceptance_deadline_at: deadlines[0] ?? null,
      blocks,
    };
  }

  /** Control: a new version of a document, in force now or from a deadline. */
  publish({ code, version, deadline = null, name }) {
    const doc = this.catalogue.find((d) => d.code === code);
    if (!doc) return null;
    doc.previous = doc.version;
    doc.version = version;
    doc.deadline = deadline;
    if (name) doc.name = { ...doc.name, ...name };
    return doc;
  }

  referralStatus(user) {
    const r = this.of(user).referral;
    return {
      referral_code: r.code,
      admissions_open: r.admissionsOpen,
      can_attach_referrer: r.received === null,
      program: { ...PROGRAM, currency: 'EUR' },
      received_referral: r.received
        ? {
            welcome_status: r.received.welcome_status,
            locked: r.received.locked,
            terms: { welcome_amount_minor: PROGRAM.welcome_amount_minor, currency: 'EUR' },
          }
        : null,
    };
  }

  createCode(user) {
    const r = this.of(user).referral;
    if (!r.code) {
      r.code = randomUUID();
      this.codes.set(r.code.toLowerCase(), user.id);
    }
    return r.code;
  }

  /** null when attached, else the error code. */
  attach(user, code) {
    const r = this.of(user).referral;
    if (r.received) return 'referral_already_attached';
    const owner = this.codes.get(code.toLowerCase());
    if (owner === undefined || owner === user.id) return 'referral_code_invalid';
    r.received = { code, welcome_status: 'pending', locked: false };
    r.credits.unshift({
      kind: 'welcome',
      status: 'pending',
      amount_minor: PROGRAM.welcome_amount_minor,
      currency: 'EUR',
      created_at: new Date().toISOString(),
    });
    return null;
  }

  /** The demo account's own code and history, so the section has something to show. */
  seedDemoReferrals(user) {
    const r = this.of(user).referral;
    r.code = '5f0c2a8e-9b1d-4c3e-8a7f-2d6b4e1c9a03';
    this.codes.set(r.code, user.id);
    r.balance = { status: 'available', available_minor: 5000 };
    const day = 24 * 3600 * 1000;
    r.referrals = Array.from({ length: 7 }, (_, i) => ({
      id: 101 + i,
      status: ['validating', 'waiting_payment', 'rewarded', 'blocked', 'waiting_payment', 'validating', 'rewarded'][i],
      progress_minor: i === 1 ? null : 2500 * (i + 1),
      threshold_minor: PROGRAM.threshold_minor,
      reward_amount_minor: PROGRAM.reward_amount_minor,
      currency: 'EUR',
      available_at: i % 2 === 0 ? new Date(Date.UTC(2027, 0, 10 + i)).toISOString() : null,
      needs_attention: i === 3,
      checked_at: new Date(Date.UTC(2026, 11, 1, 9, 30) - i * day).toISOString(),
    }));
    r.credits = [
      {
        kind: 'reward',
        status: 'succeeded',
        amount_minor: 5000,
        currency: 'EUR',
        created_at: new Date(Date.UTC(2026, 10, 20, 14, 0)).toISOString(),
      },
    ];
  }
}
