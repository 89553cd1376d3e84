import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runLegacySoak, legacySoakPassed } from './soak/legacy_soak.mjs';

// The short form of the legacy path's crash loop: a few recordings, killed while capturing,
// stopping, delivering and starting up.
test(
  'legacy path killed over and over while capturing, stopping, delivering and starting up: every stored second arrives once, nothing is left',
  { timeout: 240_000 },
  async () => {
    const figures = await runLegacySoak({ kills: 16, log: () => {} });
    assert.ok(legacySoakPassed(figures), JSON.stringify(figures));
    assert.ok(figures.storedSegments >= 4, JSON.stringify(figures));
    for (const phase of ['capture', 'sync', 'start-up'])
      assert.ok(
        Object.keys(figures.byPoint).some((p) => p.startsWith(phase)),
        `${phase}: ${JSON.stringify(figures.byPoint)}`,
      );
  },
);
