// Desktop-only endpoints: the version policy (read without credentials).
import { json } from '../http_util.mjs';

export const operations = {
  getDesktopVersionPolicy: (ctx) => json(200, { ...ctx.service.versionPolicy }),
};
