// Practice settings, profile setup, legal documents and referrals of the JSON API.
import { error, json } from '../http_util.mjs';
import { COUNTRIES, PROFESSIONS } from '../practice_state.mjs';
import { signedIn } from './json_api.mjs';

const invalid = (errors) => json(400, { code: 'validation_error', message: 'Invalid input.', errors });

function profileErrors(body) {
  const errors = [];
  const types = body.profession_types ?? [];
  if (types.length === 0 || types.some((t) => !PROFESSIONS.some((p) => p.type === t)))
    errors.push({ field: 'profession_types', message: 'Choose at least one known profession.' });
  else if (types.length > 1 && !types.includes(body.primary_profession_type))
    errors.push({ field: 'primary_profession_type', message: 'Choose your main practice among your professions.' });
  const offered = (type, slug) =>
    types.some((t) => PROFESSIONS.find((p) => p.type === t)?.groups.some((g) => g.type === type && g.items.some((i) => i.slug === slug)));
  if ((body.facet_selections ?? []).some((f) => !offered(f.type, f.slug)))
    errors.push({ field: 'facet_selections', message: 'A choice does not belong to your professions.' });
  return errors;
}

function contextErrors(body) {
  const errors = [];
  if (!['fr', 'en'].includes(body.practice_language)) errors.push({ field: 'practice_language', message: 'Choose French or English.' });
  const rows = body.practice_jurisdictions ?? [];
  const seen = new Set();
  const bad =
    rows.length === 0 ||
    rows.some((row) => {
      const country = COUNTRIES.find((c) => c.code === row.country_code);
      if (!country || seen.has(row.country_code)) return true;
      seen.add(row.country_code);
      if (row.subdivision_codes.some((code) => !country.subdivisions.some((s) => s.code === code))) return true;
      if (country.subdivision_requirement === 'required' && row.subdivision_codes.length === 0) return true;
      return country.subdivision_requirement === 'none' && row.subdivision_codes.length > 0;
    });
  if (bad) errors.push({ field: 'practice_jurisdictions', message: 'Check your places of practice.' });
  return errors;
}

const profileOf = (body) => ({
  profession_types: [...body.profession_types],
  primary_profession_type: body.profession_types.length > 1 ? body.primary_profession_type : body.profession_types[0],
  facet_selections: body.facet_selections.map(({ type, slug, custom_text }) => ({ type, slug, custom_text })),
});
const contextOf = (body) => ({
  practice_language: body.practice_language,
  practice_jurisdictions: body.practice_jurisdictions.map((j) => ({
    country_code: j.country_code,
    subdivision_codes: [...j.subdivision_codes].sort(),
  })),
});

const pageOf = (ctx, list) => {
  const page = Number(ctx.query.get('page') ?? 1);
  const size = Number(ctx.query.get('page_size') ?? 5);
  const results = list.slice((page - 1) * size, page * size);
  return {
    count: list.length,
    next: page * size < list.length ? `?page=${page + 1}` : null,
    previous: page > 1 ? `?page=${page - 1}` : null,
    results,
  };
};

export const operations = {
  listProfessions: signedIn(() => json(200, PROFESSIONS)),
  listLegalJurisdictions: signedIn(() => json(200, { countries: COUNTRIES })),

  getPracticeProfile: signedIn((ctx, user) => {
    const { profile } = ctx.service.practice.of(user);
    return profile ? json(200, profile) : error(403, 'profile_setup_required', 'Set your profile up first.');
  }),

  getPracticeContext: signedIn((ctx, user) => {
    const { context } = ctx.service.practice.of(user);
    return context ? json(200, context) : error(403, 'profile_setup_required', 'Set your profile up first.');
  }),

  updatePracticeProfile: signedIn((ctx, user) => {
    const body = ctx.json;
    const entry = ctx.service.practice.of(user);
    const errors = profileErrors(body);
    if (errors.length) return invalid(errors);
    const legal = ctx.service.practice.accept(user, entry.context.practice_jurisdictions, body);
    if (legal.length) return invalid(legal);
    entry.profile = profileOf(body);
    return json(200, entry.profile);
  }),

  updatePracticeContext: signedIn((ctx, user) => {
    const body = ctx.json;
    const entry = ctx.service.practice.of(user);
    const errors = contextErrors(body);
    if (errors.length) return invalid(errors);
    const legal = ctx.service.practice.accept(user, body.practice_jurisdictions, body);
    if (legal.length) return invalid(legal);
    entry.context = contextOf(body);
    return json(200, entry.context);
  }),

  submitProfileSetup: signedIn((ctx, user) => {
    const body = ctx.json;
    if (!user.needs_profile_setup) return error(409, 'conflict', 'This profile is already set up.');
    const errors = [];
    if (!body.first_name.trim()) errors.push({ field: 'first_name', message: 'This field is required.' });
    if (!body.last_name.trim()) errors.push({ field: 'last_name', message: 'This field is required.' });
    errors.push(...contextErrors(body), ...profileErrors(body));
    if (errors.length) return invalid(errors);
    const legal = ctx.service.practice.accept(user, body.practice_jurisdictions, body);
    if (legal.length) return invalid(legal);
    const entry = ctx.service.practice.of(user);
    entry.profile = profileOf(body);
    entry.context = contextOf(body);
    user.first_name = body.first_name.trim();
    user.last_name = body.last_name.trim();
    user.needs_profile_setup = false;
    return json(201, entry.profile);
  }),

  previewLegalRequirements: signedIn((ctx, user) => {
    const body = ctx.json;
    return json(200, ctx.service.practice.preview(user, body.practice_jurisdictions, body.requested_legal_locales ?? []));
  }),

  reviewLegalDocuments: signedIn((ctx, user) => {
    const { practice } = ctx.service;
    const jurisdictions = practice.of(user).context?.practice_jurisdictions ?? [];
    const preview = practice.preview(user, jurisdictions, ctx.json?.requested_legal_locales ?? []);
    const status = practice.status(user);
    return json(200, {
      ...preview,
      is_up_to_date: status.is_up_to_date,
      requires_action: status.requires_action,
      acceptance_deadline_at: status.acceptance_deadline_at,
    });
  }),

  acceptLegalDocuments: signedIn((ctx, user) => {
    const { practice } = ctx.service;
    const errors = practice.accept(user, practice.of(user).context?.practice_jurisdictions ?? [], ctx.json);
    if (errors.length) return invalid(errors);
    return json(200, practice.status(user));
  }),

  getLegalStatus: signedIn((ctx, user) => {
    const override = ctx.service.workspace.of(user).legalOverride;
    return json(200, override ? { ...ctx.service.practice.status(user), ...override } : ctx.service.practice.status(user));
  }),

  getReferralStatus: signedIn((ctx, user) => json(200, ctx.service.practice.referralStatus(user))),
  getReferralBalance: signedIn((ctx, user) => {
    const { balance } = ctx.service.practice.of(user).referral;
    return json(200, {
      status: balance.status,
      available_minor: balance.available_minor,
      currency: 'EUR',
      checked_at: new Date().toISOString(),
    });
  }),
  listReferrals: signedIn((ctx, user) => json(200, pageOf(ctx, ctx.service.practice.of(user).referral.referrals))),
  listReferralCredits: signedIn((ctx, user) => json(200, pageOf(ctx, ctx.service.practice.of(user).referral.credits))),
  createReferralCode: signedIn((ctx, user) => json(201, { referral_code: ctx.service.practice.createCode(user) })),
  attachReferralCode: signedIn((ctx, user) => {
    const failure = ctx.service.practice.attach(user, ctx.json.referral_code.trim());
    if (failure)
      return json(400, {
        code: failure,
        message: 'This referral code cannot be used.',
        errors: [{ field: 'referral_code', message: 'This referral code cannot be used.' }],
      });
    return json(200, ctx.service.practice.referralStatus(user));
  }),
};

// Control API: /__control/practice/… (documents published, a user's referral state).
export function handlePracticeControl(service, route, query, data) {
  if (!route.includes(' /__control/practice/')) return null;
  const user = service.accounts.byEmail(data.email ?? query.get('email') ?? service.accounts.demo.email);
  if (!user) return error(404, 'unknown_user');
  const entry = service.practice.of(user);
  switch (route) {
    case 'POST /__control/practice/publish': {
      const doc = service.practice.publish(data);
      return doc ? json(200, { code: doc.code, version: doc.version }) : error(404, 'unknown_document');
    }
    case 'PUT /__control/practice/catalogue':
      // Only the listed codes stay applicable (an empty list: nothing to accept anywhere).
      service.practice.catalogue = service.practice.catalogue.filter((d) => (data.codes ?? []).includes(d.code));
      return json(200, { codes: service.practice.catalogue.map((d) => d.code) });
    case 'GET /__control/practice/state':
      return json(200, {
        profile: entry.profile,
        context: entry.context,
        accepted: Object.fromEntries(entry.accepted),
        referral: entry.referral,
        needs_profile_setup: Boolean(user.needs_profile_setup),
      });
    case 'PUT /__control/practice/referral':
      Object.assign(entry.referral, data.referral ?? {});
      return json(200, service.practice.referralStatus(user));
    default:
      return error(404, 'unknown_control_endpoint', route);
  }
}
