// Tests of the asset-table and configuration generator (node --test tools/assets/test/).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { inlineScripts } from '../lib/html_scripts.mjs';
import { buildTable, listFiles, scriptHashSource, fnv1a } from '../lib/asset_table.mjs';
import { overrideVariable, resolveConfig, resolveDeployment } from '../lib/app_config.mjs';
import { cppString } from '../lib/cpp.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const texts = (html) => inlineScripts(Buffer.from(html)).map((s) => s.text);

test('inline scripts are found in document order with their exact text', () => {
  const cases = [
    ['<script>a()</script>', ['a()']],
    ['<SCRIPT>a()</SCRIPT>', ['a()']],
    ['<script type="module">a()</script ><script>b()</script\t>', ['a()', 'b()']],
    ['<script src="/x.js"></script><script>b()</script>', ['b()']],
    ['<script data-x="a > b" data-y=\'</script>\'>c()</script>', ['c()']],
    ['<script>if (a </scripty> b) {}</script>', ['if (a </scripty> b) {}']],
    ['<!-- <script>no()</script> --><script>yes()</script>', ['yes()']],
    ['<style>/* <script>no()</script> */</style><script>yes()</script>', ['yes()']],
    ['<title><script>no()</script></title>', []],
    ['<textarea><script>no()</script></textarea><script>yes()</script>', ['yes()']],
    ['<!doctype html><script>\r\n  a();\r\n\r</script>', ['\n  a();\n\n']],
    ['<script></script>', ['']],
    ['<p>1 < 2</p><script>x</script>', ['x']],
    ['<script>const s = "\u00e9\u2014";</script>', ['const s = "\u00e9\u2014";']],
    ['<svg viewBox="0 0 1 1"><path d="M0 0"/><title>Logo</title></svg><script>after()</script>', ['after()']],
    ['<svg/><script>after()</script>', ['after()']],
  ];
  for (const [html, expected] of cases) assert.deepEqual(texts(html), expected, html);
});

test('documents the scanner cannot read exactly fail instead of hashing wrongly', () => {
  for (const html of [
    '<script>a = "<!--"; </script>',
    '<svg><script>a()</script></svg>',
    '<math><svg></svg><script>a()</script></math>',
    '<script>a()',
    '<script data-x="a>',
  ]) {
    assert.throws(() => inlineScripts(Buffer.from(html)), undefined, html);
  }
});

test('hash sources are base64 SHA-256 over the UTF-8 text', () => {
  assert.equal(scriptHashSource(''), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  assert.equal(
    scriptHashSource('\u00e9'),
    `'sha256-${crypto
      .createHash('sha256')
      .update(Buffer.from([0xc3, 0xa9]))
      .digest('base64')}'`,
  );
  // Invalid UTF-8 in a page is hashed as the web view decodes it: U+FFFD.
  const page = Buffer.concat([Buffer.from('<script>'), Buffer.from([0xff]), Buffer.from('</script>')]);
  assert.deepEqual(
    inlineScripts(page).map((s) => s.text),
    ['\ufffd'],
  );
});

test('the table stores every file once, with global and per-page hashes', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-assets-'));
  try {
    const page = '<!doctype html><script>one()</script><script src="/a.js"></script><script>two()</script>';
    fs.mkdirSync(path.join(dir, '_app/immutable'), { recursive: true });
    fs.writeFileSync(path.join(dir, '200.html'), page);
    fs.writeFileSync(path.join(dir, 'index.html'), page);
    fs.writeFileSync(path.join(dir, 'a.js'), 'export default 1;');
    fs.writeFileSync(path.join(dir, '_app/immutable/b.js'), 'export default 2;');
    fs.writeFileSync(path.join(dir, 'plain.txt'), 'x'.repeat(10000));

    const files = listFiles(dir);
    assert.deepEqual(
      files.map((f) => f.key),
      ['/200.html', '/_app/immutable/b.js', '/a.js', '/index.html', '/plain.txt'],
    );
    const table = buildTable(files, { quality: 5 });
    const byKey = Object.fromEntries(table.records.map((r) => [r.key, r]));
    assert.equal(byKey['/index.html'].offset, byKey['/200.html'].offset, 'identical files share one stream');
    for (const r of table.records) {
      const stream = table.blob.subarray(r.offset, r.offset + r.compressedSize);
      assert.deepEqual(zlib.brotliDecompressSync(stream), fs.readFileSync(path.join(dir, r.key)), r.key);
    }
    assert.deepEqual(table.globalHashes, [scriptHashSource('export default 2;'), scriptHashSource('export default 1;')]);
    const pageHashes = (key) => table.hashes.slice(byKey[key].pageHashesBegin, byKey[key].pageHashesBegin + byKey[key].pageHashes.length);
    assert.deepEqual(pageHashes('/index.html'), [scriptHashSource('one()'), scriptHashSource('two()')]);
    assert.deepEqual(pageHashes('/index.html'), pageHashes('/200.html'));
    assert.equal(byKey['/plain.txt'].pageHashes.length, 0);
    // Every key is reachable through its slot chain.
    const mask = table.slots.length - 1;
    for (const [index, r] of table.records.entries()) {
      let at = fnv1a(r.key) & mask;
      while (table.slots[at] !== index + 1) {
        assert.notEqual(table.slots[at], 0, r.key);
        at = (at + 1) & mask;
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('C++ string literals hold the exact bytes', () => {
  assert.equal(cppString('a"b\\c?\n\u2014'), '"a\\"b\\\\c\\?\\012\\342\\200\\224"');
  assert.equal(cppString('\u00001'), '"\\0001"'); // an octal escape never swallows a digit
});

const document = JSON.parse(fs.readFileSync(path.join(repo, 'config/app.conf.json'), 'utf8'));
const devDeployment = JSON.parse(fs.readFileSync(path.join(repo, 'config/deployment/dev.json'), 'utf8'));
const productionDeployment = JSON.parse(fs.readFileSync(path.join(repo, 'config/deployment/production.json'), 'utf8'));

test('both deployments resolve to a valid configuration', () => {
  for (const deployment of [devDeployment, productionDeployment]) {
    const c = resolveConfig(document, resolveDeployment(deployment, {}));
    assert.deepEqual(
      c.csp.map((d) => d.name),
      ['default-src', 'script-src', 'style-src', 'font-src', 'connect-src', 'img-src', 'media-src'],
    );
    const connect = c.csp.find((d) => d.name === 'connect-src').sources;
    assert.equal(connect[0], "'self'");
    assert.ok(!connect.some((s) => s.includes('${')), connect.join(' '));
    assert.equal(new Set(connect).size, connect.length);
  }
  const prod = resolveConfig(document, resolveDeployment(productionDeployment, {}));
  assert.deepEqual(prod.csp.find((d) => d.name === 'connect-src').sources, [
    "'self'",
    'https://*.cdn.nuvra.example',
    'https://api.nuvra.example',
    'https://*.api.nuvra.example',
    'https://*.s3.eu-west-3.storage.example',
    'https://s3.eu-west-3.storage.example',
    'https://*.ingest.de.errors.example',
    'wss://api.nuvra.example',
    'wss://*.api.nuvra.example',
  ]);
  // Production placeholders stay under reserved domains until real values exist.
  for (const url of [productionDeployment.apiOrigin, productionDeployment.updaterEndpoint])
    assert.match(new URL(url).hostname, /\.example$/);
});

test('secrets and overrides come from the build environment', () => {
  const env = { NUVRA_GOOGLE_CLIENT_SECRET: 's3cret', [overrideVariable('updaterEndpoint')]: 'https://127.0.0.1:9999/latest.json' };
  assert.equal(overrideVariable('updaterPubkey'), 'NUVRA_DEPLOYMENT_UPDATER_PUBKEY');
  const c = resolveConfig(document, resolveDeployment(devDeployment, env));
  assert.equal(c.deployment.googleClientSecret, 's3cret');
  assert.deepEqual(c.updater.endpoints, ['https://127.0.0.1:9999/latest.json']);
  assert.equal(resolveConfig(document, resolveDeployment(devDeployment, {})).deployment.googleClientSecret, '');
  for (const file of fs.readdirSync(path.join(repo, 'config/deployment'))) {
    const text = fs.readFileSync(path.join(repo, 'config/deployment', file), 'utf8');
    assert.ok(!/"googleClientSecret"\s*:\s*"[^N]/.test(text), `${file} must not hold a secret`);
  }
});

test('a bad document fails the build with the reason', () => {
  const cases = [
    [{ version: '0.5' }, /version "0.5" is not MAJOR.MINOR.PATCH/],
    [{ build: { ...document.build, devUrl: 'not a url' } }, /devUrl "not a url" is not a URL/],
    [{ plugins: { updater: { endpoints: ['http://x.example/latest.json'], pubkey: '${updaterPubkey}' } } }, /is not https/],
    [
      { plugins: { updater: { endpoints: ['${updaterEndpoint}', '${updaterEndpoint}'], pubkey: '${updaterPubkey}' } } },
      /exactly one endpoint/,
    ],
    [{ plugins: { updater: { endpoints: ['${updaterEndpoint}'], pubkey: 'short' } } }, /pubkey is not 152 base64/],
    [{ app: { ...document.app, security: { csp: { 'script-src': ['${nope}'] } } } }, /unknown placeholder/],
  ];
  for (const [change, message] of cases) {
    assert.throws(() => resolveConfig({ ...document, ...change }, resolveDeployment(devDeployment, {})), message);
  }
});

test('the command line writes sources, and keeps unchanged outputs untouched', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-gen-'));
  try {
    const generator = path.join(here, '..', 'generate.mjs');
    const out = path.join(dir, 'table.cpp');
    const run = () =>
      execFileSync(
        process.execPath,
        [
          generator,
          'assets',
          '--input',
          path.join(dir, 'absent'),
          '--fallback',
          path.join(here, '..', 'fallback'),
          '--function',
          'fx',
          '--output',
          out,
          '--quality',
          '4',
        ],
        { encoding: 'utf8' },
      );
    assert.match(run(), /embedding the built-in boot page/);
    assert.match(fs.readFileSync(out, 'utf8'), /"\/index\.html", 11/);
    const before = fs.statSync(out).mtimeMs;
    fs.utimesSync(out, new Date(1000), new Date(1000));
    run();
    assert.equal(fs.statSync(out).mtimeMs, 1000);
    assert.ok(before > 1000);
    const failed = spawnSync(process.execPath, [
      generator,
      'assets',
      '--input',
      path.join(dir, 'absent'),
      '--function',
      'fx',
      '--output',
      out,
    ]);
    assert.equal(failed.status, 1);
    assert.match(failed.stderr.toString(), /does not exist/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a build without index.html serves 200.html under both names; one without either fails', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuvra-gen-'));
  try {
    const generator = path.join(here, '..', 'generate.mjs');
    const input = path.join(dir, 'build');
    fs.mkdirSync(input);
    fs.writeFileSync(path.join(input, '200.html'), '<script>x()</script>');
    const out = path.join(dir, 't.cpp');
    const args = [generator, 'assets', '--input', input, '--function', 'fx', '--output', out, '--quality', '4'];
    const ok = spawnSync(process.execPath, args, { encoding: 'utf8' });
    assert.equal(ok.status, 0, ok.stderr);
    assert.match(fs.readFileSync(out, 'utf8'), /"\/index\.html", 11 \}, 0u/);
    fs.rmSync(path.join(input, '200.html'));
    fs.writeFileSync(path.join(input, 'a.js'), '1');
    const failed = spawnSync(process.execPath, args, { encoding: 'utf8' });
    assert.equal(failed.status, 1);
    assert.match(failed.stderr, /has neither index.html nor 200.html/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
