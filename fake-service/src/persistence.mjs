// Keeps the service's state (accounts, patients, sessions, recordings, …) in one file, so a
// developer's local service comes back as it was after a restart. Off unless a state file is
// given: tests always start empty and share nothing.
//
// The file is a V8 serialization of each state object's own data fields (Maps, arrays, plain
// objects, Buffers); references between state objects are set up by the constructors and not
// stored. Written atomically (temporary file, then rename), a moment after the last change.
import fs from 'node:fs';
import path from 'node:path';
import v8 from 'node:v8';

// The states kept, by their name in `service`.
const KEPT = ['accounts', 'auth', 'workspace', 'clinical', 'life', 'recordings', 'legacyRecordings', 'practice', 'documents'];
const FORMAT = 1;

function dataOf(state, others) {
  const data = {};
  for (const [key, value] of Object.entries(state)) {
    if (typeof value === 'function' || others.has(value)) continue;
    data[key] = value;
  }
  return data;
}

export class StateFile {
  constructor(file, service) {
    this.file = file;
    this.service = service;
    this.timer = null;
  }

  // Puts the file's state into the service; false when there is none. A file that cannot be
  // read is moved aside (never deleted) and the service starts empty.
  load() {
    let bytes;
    try {
      bytes = fs.readFileSync(this.file);
    } catch (e) {
      if (e.code === 'ENOENT') return false;
      throw new Error(`cannot read the state file ${this.file}: ${e.message}`);
    }
    try {
      const saved = v8.deserialize(bytes);
      if (saved?.format !== FORMAT) throw new Error(`unknown format ${saved?.format}`);
      for (const name of KEPT) {
        const state = this.service[name];
        for (const [key, value] of Object.entries(saved.states[name] ?? {})) if (key in state) state[key] = value;
      }
      return true;
    } catch (e) {
      const aside = `${this.file}.unreadable-${Date.now()}`;
      fs.renameSync(this.file, aside);
      console.error(`the state file ${this.file} could not be read (${e.message}); it was moved to ${aside} and the service starts empty`);
      return false;
    }
  }

  save() {
    clearTimeout(this.timer);
    this.timer = null;
    const others = new Set(KEPT.map((name) => this.service[name]));
    const states = {};
    for (const name of KEPT) states[name] = dataOf(this.service[name], others);
    const bytes = v8.serialize({ format: FORMAT, states });
    fs.mkdirSync(path.dirname(this.file), { recursive: true });
    const temporary = `${this.file}.tmp-${process.pid}`;
    const fd = fs.openSync(temporary, 'w', 0o600);
    try {
      fs.writeSync(fd, bytes);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, this.file);
  }

  // After a request that may have changed something: one write for a burst of them.
  changed() {
    if (this.timer) return;
    this.timer = setTimeout(() => {
      try {
        this.save();
      } catch (e) {
        console.error(`the state file ${this.file} could not be written: ${e.message}`);
      }
    }, 500);
    this.timer.unref();
  }
}
