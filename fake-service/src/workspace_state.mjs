// What the signed-in shell shows of each user, in memory: the profession on the account
// record and the notices (alerts and notifications, with snoozes); a scripted legal status
// (control API) replaces the computed one.
// Every user starts with the demo's data, so a fresh sign-in shows a populated shell.
import { randomUUID } from 'node:crypto';
import { accountLanguage, speak } from './language.mjs';

const SNOOZE_MS = 30 * 24 * 3600 * 1000;

export const DEFAULT_PROFESSION = Object.freeze({
  slug: 'psychologist',
  name: 'Psychologist',
  vocabulary: Object.freeze({ subject: 'patient' }),
});

// The service's own texts in the account's language: the default profession's name and the
// welcome notification. A profession or notification scripted through the control API keeps its text.
const PROFESSION_NAMES = { psychologist: { en: 'Psychologist', fr: 'Psychologue' } };
const WELCOME = {
  title: { en: 'Welcome to Nuvra', fr: 'Bienvenue sur Nuvra' },
  message: {
    en: 'Your practice space is ready. Start a session from the header whenever you like.',
    fr: 'Votre espace de pratique est prêt. Démarrez une session depuis l’en-tête quand vous le souhaitez.',
  },
};

/** The profession as the account record shows it, in the account's language. */
export function professionView(profession, language) {
  const names = PROFESSION_NAMES[profession.slug];
  return names && profession.name === names.en ? { ...profession, name: speak(names, language) } : profession;
}

const defaultNotices = () => ({
  alerts: [{ id: randomUUID(), alert_type: 'mfa_setup_recommended', display_context: 'global', snoozedUntil: 0 }],
  notifications: [{ id: randomUUID(), ...WELCOME }],
  // null: computed from the active alerts and the notifications.
  totalOverride: null,
});

export class Workspace {
  constructor() {
    this.reset();
  }

  reset() {
    this.users = new Map(); // user id -> { profession, notices, legal }
  }

  of(user) {
    let entry = this.users.get(user.id);
    if (!entry) {
      entry = {
        profession: { ...DEFAULT_PROFESSION, vocabulary: { ...DEFAULT_PROFESSION.vocabulary } },
        notices: defaultNotices(),
        legalOverride: null,
      };
      this.users.set(user.id, entry);
    }
    return entry;
  }

  noticesView(user, now = Date.now()) {
    const { notices } = this.of(user);
    const language = accountLanguage(user);
    const alerts = notices.alerts
      .filter((a) => a.snoozedUntil <= now)
      .map(({ id, alert_type, display_context }) => ({ id, alert_type, display_context }));
    const total = notices.totalOverride ?? alerts.length + notices.notifications.length;
    const notifications = notices.notifications.map((n) => ({
      ...n,
      title: speak(n.title, language),
      message: speak(n.message, language),
    }));
    return { alerts, notifications, total_active_count: total };
  }

  /** true when the alert exists (snoozing twice is not an error). */
  snooze(user, alertId, now = Date.now()) {
    const alert = this.of(user).notices.alerts.find((a) => a.id === alertId);
    if (!alert) return false;
    alert.snoozedUntil = now + SNOOZE_MS;
    this.of(user).notices.totalOverride = null;
    return true;
  }

  /** Control API: replaces a user's notices; ids are made for entries without one. */
  setNotices(user, { alerts, notifications, total_active_count }) {
    const notices = this.of(user).notices;
    if (alerts)
      notices.alerts = alerts.map((a) => ({
        id: a.id ?? randomUUID(),
        alert_type: a.alert_type,
        display_context: a.display_context ?? 'global',
        snoozedUntil: 0,
      }));
    if (notifications)
      notices.notifications = notifications.map((n) => ({ id: n.id ?? randomUUID(), title: n.title ?? '', message: n.message ?? '' }));
    notices.totalOverride = total_active_count ?? null;
  }
}
