// Scripted answers and faults. A rule matches requests and replaces, delays or breaks the
// answer; rules are tried in the order they were added and the first match applies.
//
// rule = {
//   match:  { method, path, pathPrefix, endpoint, recording }   all optional, all must hold
//   skip:   n       let the first n matching requests through untouched
//   times:  n       apply to n requests, then retire (default: every matching request)
//   probability: p  apply with probability p (deterministic, seeded by `seed` on the service)
//   when:   "before" (default: the request is not handled) or "after" (handled, then the
//           answer is replaced: "the service did it but the client never heard")
//   action: { status, json, text, headers, bodyBytes, delayMs, stall, reset, truncateAfterBytes }
// }
// An action with only delayMs delays the normal answer.
export class Faults {
  constructor() {
    this.reset();
  }

  reset(seed = 1) {
    this.rules = [];
    this.nextId = 1;
    this.random = mulberry32(seed);
  }

  add(rule) {
    const stored = { id: this.nextId++, skip: 0, times: null, when: 'before', hits: 0, seen: 0, ...rule };
    stored.match ??= {};
    stored.action ??= {};
    this.rules.push(stored);
    return stored.id;
  }

  remove(id) {
    this.rules = this.rules.filter((r) => r.id !== id);
  }

  // The rule to apply to this request now, if any (counts it as seen/hit).
  pick(request, when) {
    for (const rule of this.rules) {
      if (rule.when !== when || !matches(rule.match, request)) continue;
      if (rule.times !== null && rule.hits >= rule.times) continue;
      rule.seen += 1;
      if (rule.seen <= rule.skip) continue;
      if (rule.probability !== undefined && this.random() >= rule.probability) continue;
      rule.hits += 1;
      return rule;
    }
    return null;
  }
}

function matches(match, request) {
  if (match.method !== undefined && match.method !== request.method) return false;
  if (match.path !== undefined && match.path !== request.path) return false;
  if (match.pathPrefix !== undefined && !request.path.startsWith(match.pathPrefix)) return false;
  if (match.endpoint !== undefined && match.endpoint !== request.endpoint) return false;
  if (match.recording !== undefined && match.recording !== request.recording) return false;
  return true;
}

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Does what the action says with the raw response. Returns true when the request is done
// (answered, broken or held), false when the normal answer should follow.
export async function perform(action, req, res, writeReply, held) {
  if (action.delayMs) await new Promise((r) => setTimeout(r, action.delayMs));
  if (action.stall) {
    // Never answer; the connection is closed when the client gives up or the service stops.
    held.add(res);
    res.on('close', () => held.delete(res));
    return true;
  }
  if (action.reset) {
    req.socket.destroy();
    return true;
  }
  if (action.status === undefined) return false;
  if (action.truncateAfterBytes !== undefined) {
    const body = Buffer.from(action.text ?? JSON.stringify(action.json ?? {}));
    res.writeHead(action.status, { 'content-length': body.length + 1024, ...action.headers });
    res.write(body.subarray(0, action.truncateAfterBytes));
    setTimeout(() => req.socket.destroy(), 20);
    return true;
  }
  if (action.bodyBytes !== undefined) {
    writeReply(res, { status: action.status, bytes: Buffer.alloc(action.bodyBytes, 0x78), headers: action.headers ?? {} });
    return true;
  }
  const reply = { status: action.status, headers: action.headers ?? {} };
  if (action.json !== undefined) reply.json = action.json;
  else if (action.text !== undefined) reply.text = action.text;
  writeReply(res, reply);
  return true;
}
