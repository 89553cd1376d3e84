// Every request the fake service saw, in arrival order, with its raw headers (names in the
// case and order they came), and the violations found on the way: a request carrying a
// token that was already answered 401, or a presigned upload with a header it should not have.
export class RequestLog {
  constructor() {
    this.reset();
  }

  reset() {
    this.entries = [];
    this.violations = [];
    this.deadTokens = new Set();
    this.seq = 0;
  }

  add(entry) {
    entry.seq = ++this.seq;
    entry.at = new Date().toISOString();
    if (entry.token !== undefined && this.deadTokens.has(entry.token)) {
      entry.deadToken = true;
      this.violate('token_reused_after_401', entry, 'a request carried a session token that was already answered 401');
    }
    this.entries.push(entry);
    return entry;
  }

  // Called once the answer is known.
  finish(entry, status) {
    entry.status = status;
    // The account API answers 401 to a session part way through a flow; its token lives on.
    if (status === 401 && entry.token !== undefined && entry.endpoint !== 'storage' && entry.family !== 'account')
      this.deadTokens.add(entry.token);
  }

  violate(code, entry, detail) {
    this.violations.push({ code, seq: entry.seq, method: entry.method, path: entry.path, detail });
  }

  query({ since = 0, endpoint, recording } = {}) {
    return this.entries.filter(
      (e) => e.seq > since && (endpoint === undefined || e.endpoint === endpoint) && (recording === undefined || e.recording === recording),
    );
  }
}
