// The demo practice's pages and dialogs as the whole-program walks visit them: every signed-in
// page by address, and every dialog or popover with the pointer clicks that open it from a
// page and what must then be there.
import { settle } from './axe.mjs';

export const SESSION = '5e551000-0000-4000-8000-000000000001';
export const SIGNED_OUT = ['/auth/login', '/auth/register', '/auth/forgot-password'];

export const signedInPages = ({ patient }) => [
  '/dashboard',
  '/patients',
  `/patients/${patient}`,
  '/sessions',
  `/sessions-v3/${SESSION}`,
  `/sessions-v3/${SESSION}/documents`,
  `/sessions/${SESSION}`,
  '/notices',
  '/microphone-check',
  '/settings',
  '/settings/appearance',
  '/settings/dictation',
  '/settings/legal-documents',
  '/settings/practice-context',
  '/settings/practice-profile',
  '/settings/referrals',
  '/settings/security',
];

// { name, page, open: selectors clicked in turn, shows: what must then be there, box: the
// dialog or popover itself }.
export const dialogs = ({ patient }) => [
  { name: 'notices popover', page: '/dashboard', open: ['[data-testid="notices-button"]'], shows: '[data-testid="notices-panel"]' },
  { name: 'new patient', page: '/patients', open: ['[data-testid="patients-add"]'], shows: '[data-testid="patient-create-dialog"]' },
  {
    name: 'new session',
    page: '/sessions',
    open: ['[data-testid="new-session"]'],
    shows: '[data-testid="new-session-dialog"] [data-finder-patient]',
    box: '[data-testid="new-session-dialog"]',
  },
  {
    name: 'patient edit',
    page: `/patients/${patient}`,
    open: ['[data-testid="record-edit"]'],
    shows: '[data-testid="patient-edit-dialog"]',
  },
  {
    name: 'patient context',
    page: `/patients/${patient}`,
    open: ['[data-testid="record-view-context"]'],
    shows: '[data-testid="context-dialog"]',
  },
  {
    name: 'record export',
    page: `/patients/${patient}`,
    open: ['[data-testid="record-actions"]', '[data-testid="record-export"]'],
    shows: '[data-export-dialog="options"]',
  },
  {
    name: 'session export',
    page: `/sessions-v3/${SESSION}`,
    open: ['[data-testid="session-actions"]', '[data-testid="session-export"]'],
    shows: '[data-export-dialog="options"]',
  },
  {
    name: 'session patient sheet',
    page: `/sessions-v3/${SESSION}`,
    open: ['[data-testid="session-patient"]'],
    shows: '[data-testid="patient-side-sheet"]',
  },
  {
    name: 'legacy patient picker',
    page: `/sessions/${SESSION}`,
    open: ['[data-testid="legacy-patient-picker"]'],
    shows: '[data-testid="legacy-patient-search"]',
    box: '[data-slot="popover-content"]',
  },
];

export const routeOf = (path) =>
  path
    .replace(`/sessions-v3/${SESSION}`, '/sessions-v3/[uuid]')
    .replace(`/sessions/${SESSION}`, '/sessions/[id]')
    .replace(/^\/patients\/[0-9a-f-]{36}$/, '/patients/[id]')
    .replace(/^\/(?!auth)/, '/(app)/');

// Loads `path` and waits until its page is there and still.
export async function visit(app, path) {
  await app.script(`location.assign(arguments[0]); return true;`, path);
  await app.waitFor(`[data-page="${routeOf(path)}"]`, 30_000);
  await settle(app);
}

// Opens `dialog` from its page with the pointer and waits until it is still.
export async function openDialog(app, dialog) {
  await visit(app, dialog.page);
  for (const target of dialog.open) await app.click(target);
  await app.waitFor(dialog.shows, 20_000);
  await settle(app);
}
