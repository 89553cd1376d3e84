// Every operation the fake service answers, by the operationId of api/service.openapi.yaml.
// A feature adds its module here; an operation described but not listed answers 501.
import { operations as allauth } from './allauth.mjs';
import { operations as accounts } from './accounts.mjs';
import { operations as desktop } from './desktop.mjs';
import { operations as providers } from './providers.mjs';
import { operations as workspace } from './workspace.mjs';
import { operations as documents } from './documents.mjs';
import { operations as dictation } from '../dictation.mjs';
import { operations as clinical } from './clinical.mjs';
import { operations as practice } from './practice.mjs';
import { operations as legacySessions } from './legacy_sessions.mjs';

const modules = [allauth, accounts, desktop, workspace, providers, clinical, documents, dictation, practice, legacySessions];

export const handlers = {};
for (const module of modules) {
  for (const [id, handler] of Object.entries(module)) {
    if (handlers[id]) throw new Error(`operation ${id} is handled twice`);
    handlers[id] = handler;
  }
}
