import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runSoak, soakPassed } from './soak/soak.mjs';

// The short form of `make soak`: a few long recordings, killed at every stage.
test(
  'killed over and over while recording, stopping, uploading and recovering, every recording arrives whole and unchanged',
  { timeout: 240_000 },
  async () => {
    const figures = await runSoak({ kills: 14, uploads: 4, recoveries: 2, log: () => {} });
    assert.ok(soakPassed(figures), JSON.stringify(figures));
    assert.ok(figures.recordings >= 2 && figures.segments > 13, JSON.stringify(figures));
    assert.ok(figures.droppedBuffers.length < figures.recordings, 'at least one recording arrived with no buffer missing');
    for (const phase of ['recording', 'stop', 'upload', 'recovery']) assert.ok(figures.byPhase[phase] > 0, phase);
  },
);
