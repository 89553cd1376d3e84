// The signed-in shell's data: notices with their snooze (the legal status is the practice module's).
import { error, json } from '../http_util.mjs';
import { signedIn } from './json_api.mjs';
import { accountLanguage } from '../language.mjs';
import { professionView } from '../workspace_state.mjs';

export const operations = {
  getNotices: signedIn((ctx, user) => json(200, ctx.service.workspace.noticesView(user))),

  snoozeNoticeAlert: signedIn((ctx, user) => {
    const alertId = ctx.params.alert_id;
    if (!ctx.service.workspace.snooze(user, alertId)) return error(404, 'not_found', 'No such alert.');
    return { status: 204, headers: {} };
  }),
};

/** The profile part of the account record. */
export function accountProfile(service, user) {
  return {
    first_name: user.first_name ?? '',
    last_name: user.last_name ?? '',
    profession: professionView(service.workspace.of(user).profession, accountLanguage(user)),
  };
}

// Control API: /__control/workspace/… scripts a user's shell data (the demo's by default).
export function handleWorkspaceControl(service, route, query, data) {
  if (!route.startsWith('PUT /__control/workspace/') && !route.startsWith('GET /__control/workspace/')) return null;
  const email = data.email ?? query.get('email') ?? service.accounts.demo.email;
  const user = service.accounts.byEmail(email);
  if (!user) return error(404, 'unknown_user', email);
  const entry = service.workspace.of(user);
  switch (route) {
    case 'GET /__control/workspace/notices':
      return json(200, { ...service.workspace.noticesView(user), stored: entry.notices });
    case 'PUT /__control/workspace/notices':
      service.workspace.setNotices(user, data);
      return json(200, service.workspace.noticesView(user));
    case 'PUT /__control/workspace/legal-status':
      entry.legalOverride = { ...entry.legalOverride, ...data.status };
      return json(200, entry.legalOverride);
    case 'PUT /__control/workspace/profile':
      if (data.first_name !== undefined) user.first_name = data.first_name;
      if (data.last_name !== undefined) user.last_name = data.last_name;
      if (data.language !== undefined) user.language = data.language;
      if (data.profession !== undefined) entry.profession = data.profession;
      return json(200, accountProfile(service, user));
    default:
      return error(404, 'unknown_control_endpoint', route);
  }
}
