// The service's API description (api/service.openapi.yaml) as the fake service uses it:
// finding the operation of a request, checking the request against it and checking our own
// answers against it, so the fake cannot drift from what the front end was generated from.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import YAML from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DOCUMENT_PATH = path.join(here, '..', '..', 'api', 'service.openapi.yaml');

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const escapePointer = (s) => s.replaceAll('~', '~0').replaceAll('/', '~1');

export class ApiDescription {
  constructor(file = DOCUMENT_PATH) {
    this.doc = YAML.parse(fs.readFileSync(file, 'utf8'));
    this.ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
    this.ajv.addSchema({ ...this.doc, $id: 'service' });
    this.routes = [];
    for (const [template, item] of Object.entries(this.doc.paths ?? {})) {
      const names = [];
      const source = template.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{([^}]+)\}/g, (_, name) => {
        names.push(name);
        return '([^/]+)';
      });
      const operations = {};
      for (const method of METHODS) {
        if (!item[method]) continue;
        operations[method.toUpperCase()] = this.#operation(template, method, item);
      }
      this.routes.push({ template, pattern: new RegExp(`^${source}$`), names, operations });
    }
  }

  // Follows an OpenAPI reference (#/components/…) inside the document.
  resolve(value) {
    let seen = 0;
    while (value && typeof value.$ref === 'string' && value.$ref.startsWith('#/') && !('type' in value)) {
      if (++seen > 16) throw new Error(`reference loop at ${value.$ref}`);
      value = value.$ref
        .slice(2)
        .split('/')
        .reduce((node, key) => node?.[key.replaceAll('~1', '/').replaceAll('~0', '~')], this.doc);
    }
    return value;
  }

  #validator(pointer) {
    return this.ajv.compile({ $ref: `service#${pointer}` });
  }

  #operation(template, method, item) {
    const op = item[method];
    const base = `/paths/${escapePointer(template)}/${method}`;
    const parameters = [...(item.parameters ?? []), ...(op.parameters ?? [])].map((p) => this.resolve(p));
    const body = this.resolve(op.requestBody);
    const responses = {};
    for (const [status, raw] of Object.entries(op.responses ?? {})) {
      const response = this.resolve(raw);
      const schema = response?.content?.['application/json']?.schema;
      responses[status] = {
        json: Boolean(schema),
        // Compiled on first use: most answers of a test run come from a few operations.
        validate: schema ? lazy(() => this.ajv.compile(this.#inline(schema))) : null,
      };
    }
    return {
      operationId: op.operationId,
      template,
      method: method.toUpperCase(),
      security: op.security ?? this.doc.security ?? [],
      parameters: parameters.map((p) => ({ ...p, validate: lazy(() => this.ajv.compile(this.#inline(p.schema ?? {}))) })),
      body: body
        ? {
            required: Boolean(body.required),
            types: Object.keys(body.content ?? {}),
            // A body given by reference has no pointer path of its own: inline its schema.
            validate: body.content?.['application/json']
              ? lazy(() =>
                  op.requestBody.$ref
                    ? this.ajv.compile(this.#inline(body.content['application/json'].schema))
                    : this.#validator(`${base}/requestBody/content/application~1json/schema`),
                )
              : null,
            raw: body,
          }
        : null,
      responses,
    };
  }

  // A schema taken out of the document, with its references pointed back into it.
  #inline(schema) {
    return JSON.parse(JSON.stringify(schema), (key, value) =>
      key === '$ref' && typeof value === 'string' && value.startsWith('#/') ? `service${value}` : value,
    );
  }

  // { route, operation, params } for a request; operation is null when the path is known but
  // the method is not (then `allowed` lists the methods that are). Null for unknown paths.
  // A concrete path wins over a templated one that also matches (`/api/patients/picker/`
  // before `/api/patients/{uuid}/`), whatever their order in the document.
  match(method, pathname) {
    const candidates = this.routes.filter((route) => route.pattern.test(pathname));
    candidates.sort((a, b) => a.names.length - b.names.length);
    for (const route of candidates) {
      const found = route.pattern.exec(pathname);
      const params = {};
      route.names.forEach((name, i) => {
        try {
          params[name] = decodeURIComponent(found[i + 1]);
        } catch {
          params[name] = found[i + 1];
        }
      });
      const operation = route.operations[method] ?? null;
      return { route, operation, params, allowed: Object.keys(route.operations) };
    }
    return null;
  }

  // Problems with a request's parameters (path, header, query), as [{field, message}].
  checkParameters(operation, { params, headers, query }) {
    const problems = [];
    for (const p of operation.parameters) {
      let value;
      if (p.in === 'path') value = params[p.name];
      else if (p.in === 'header') value = headers[p.name.toLowerCase()];
      else if (p.in === 'query') value = query.get(p.name) ?? undefined;
      else continue;
      if (value === undefined) {
        if (p.required) problems.push({ field: p.name, message: `${p.in} parameter ${p.name} is required`, in: p.in });
        continue;
      }
      const validate = p.validate();
      if (!validate(value))
        problems.push({ field: p.name, message: `${p.in} parameter ${p.name}: ${describe(validate.errors)}`, in: p.in });
    }
    return problems;
  }

  // Problems with a parsed JSON body, as [{field, message}] (empty when it conforms).
  checkBody(operation, value) {
    const validate = operation.body?.validate?.();
    if (!validate || validate(value)) return [];
    return validate.errors.map((e) => ({
      field: fieldOf(e),
      message: e.keyword === 'additionalProperties' ? `unknown field ${e.params.additionalProperty}` : (e.message ?? 'is invalid'),
    }));
  }

  // Why an answer does not match the description, or null when it does.
  checkResponse(operation, reply) {
    const declared = operation.responses[String(reply.status)] ?? operation.responses.default;
    if (!declared) return `status ${reply.status} is not declared for ${operation.method} ${operation.template}`;
    if (!declared.json) return reply.json === undefined ? null : `status ${reply.status} of ${operation.operationId} has no body`;
    if (reply.json === undefined) return `status ${reply.status} of ${operation.operationId} needs a JSON body`;
    const validate = declared.validate();
    return validate(reply.json) ? null : `answer ${reply.status} of ${operation.operationId}: ${describe(validate.errors)}`;
  }
}

function lazy(make) {
  let made;
  return () => (made ??= make());
}

function fieldOf(error) {
  if (error.keyword === 'required') return error.params.missingProperty;
  if (error.keyword === 'additionalProperties') return error.params.additionalProperty;
  const field = error.instancePath.split('/').filter(Boolean)[0];
  return field ?? 'non_field_errors';
}

function describe(errors) {
  return (errors ?? [])
    .map((e) => `${e.instancePath || '(root)'} ${e.message}${e.params?.allowedValues ? ` ${JSON.stringify(e.params.allowedValues)}` : ''}`)
    .join('; ');
}
