// The report's SVG in Debian's headless Chromium, driven from Node (playwright-core as pinned for
// the demo page's test in tests/demo/browser): each drawing parses, plots one point per request
// that reached first audio at its value, has bars whose counts add up and whose heights follow
// them, keeps every label inside itself, and loads nothing. Screenshots go to OUT.
// Usage: node --test svg_test.mjs (REPORT: the speech-proxy-report binary, FIXTURES, OUT).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const require = createRequire(new URL('../demo/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const fixtures = process.env.FIXTURES;
const out = process.env.OUT;
let profile, context, page;
const requested = [];  // every URL the page asked for that was not the drawing itself

// A deterministic hour of traffic: a restart the log shows at 18:25, one it lost at 18:47 (the
// numbers start again), a slow spell in the middle, and a few refusals without audio.
function anHourOfTraffic() {
  let seed = 20250314;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const pad = (n) => String(n).padStart(2, '0');
  const stamp = (s) => `2025/03/14 ${pad(18 + Math.floor(s / 3600))}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)} `;
  const lines = [stamp(0) + 'listening on [::]:8080 (socket passed by the service manager)'];
  const firstAudio = [];
  let number = 0;
  let restartedLoudly = false, restartedQuietly = false;
  for (let s = 5; s < 3600; s += 3 + Math.floor(random() * 15)) {
    if (!restartedLoudly && s >= 25 * 60) {
      lines.push(stamp(s) + 'listening on [::]:8080 (socket passed by the service manager)');
      number = 0;
      restartedLoudly = true;
    }
    if (!restartedQuietly && s >= 47 * 60) {
      number = 0;
      restartedQuietly = true;
    }
    const n = ++number;
    const diag = (text) => lines.push(stamp(s) + `[SpeechDiag] request=${n} stage=${text}`);
    const lookup = 8 + Math.floor(random() * 20);
    diag('start');
    diag(`deployment-response status=200 elapsed_ms=${lookup}`);
    if (random() < 0.05) {
      diag(`finished last_stage=config-read elapsed_ms=${lookup + 1}`);
      continue;
    }
    const slow = s > 30 * 60 && s < 38 * 60 ? 2.2 : 1;
    const model = Math.round(lookup + slow * (90 + 60 * Math.exp(random() * 1.6)));
    const audio = model + 10 + Math.floor(random() * 30);
    diag(`deployment-selected elapsed_ms=${lookup + 2}`);
    diag(`model-response status=200 elapsed_ms=${model}`);
    diag(`audio-received elapsed_ms=${audio}`);
    diag(`finished last_stage=model-response elapsed_ms=${audio + 1500}`);
    firstAudio.push(audio);
    if (random() < 0.1) lines.push(stamp(s) + 'http: accept error: too many open files; retrying in 5ms');
  }
  const file = join(profile, 'hour.log');
  writeFileSync(file, lines.join('\n') + '\n');
  return { logs: [file], firstAudio, restarts: 2, axis: /time of the request/ };
}

const range = (from, to, step) => Array.from({ length: (to - from) / step + 1 }, (_, i) => from + i * step);

const cases = [
  { name: 'report-fixture-in-time', make: () => ({ logs: [join(fixtures, 'timings.log')],
    firstAudio: range(100, 700, 100), restarts: 1, axis: /time of the request.*2025\/03\/14/ }) },
  { name: 'report-fixtures-in-log-order', make: () => ({
    logs: [join(fixtures, 'timings.log'), join(fixtures, 'timings-undated.log')],
    firstAudio: range(100, 1000, 100), restarts: 2, axis: /order of the log/ }) },
  { name: 'report-no-first-audio', make: () => {
    const file = join(profile, 'refused.log');
    writeFileSync(file, '[SpeechDiag] request=1 stage=start\n[SpeechDiag] request=1 stage=finished last_stage=start elapsed_ms=0\n');
    return { logs: [file], firstAudio: [], restarts: 0, axis: null };
  } },
  { name: 'report-an-hour', make: anHourOfTraffic },
];

before(async () => {
  profile = mkdtempSync(join(tmpdir(), 'report-svg-'));
  context = await chromium.launchPersistentContext(join(profile, 'browser'), {
    executablePath: '/usr/bin/chromium', headless: true, timeout: 30000,
    viewport: { width: 960, height: 740 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') && url.endsWith('.svg')) return route.continue();
    requested.push(url);
    return route.abort();
  });
  page = await context.newPage();
  page.setDefaultTimeout(30000);
});

after(async () => {
  if (context) await context.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// What the browser made of the drawing: its size, points, bars and labels as laid out.
function drawn() {
  const root = document.documentElement;
  const frame = root.getBoundingClientRect();
  const inside = (b) => b.left >= frame.left - 0.5 && b.right <= frame.right + 0.5 &&
    b.top >= frame.top - 0.5 && b.bottom <= frame.bottom + 0.5;
  const points = [...document.querySelectorAll('circle.point')].map((c) => {
    const b = c.getBoundingClientRect();
    return { ms: Number(c.dataset.ms), y: b.top + b.height / 2, inside: inside(b) };
  });
  const bars = [...document.querySelectorAll('rect.bar')].map((r) => ({
    count: Number(r.dataset.count), height: r.getBoundingClientRect().height }));
  const texts = [...document.querySelectorAll('text')];
  return {
    tag: root.localName, errors: document.querySelectorAll('parsererror').length,
    scripts: document.querySelectorAll('script').length,
    width: frame.width, height: frame.height, points, bars,
    outside: texts.filter((t) => !inside(t.getBoundingClientRect())).map((t) => t.textContent),
    labels: texts.map((t) => t.textContent),
  };
}

for (const c of cases) {
  test(`the SVG of ${c.name.replace('report-', '').replaceAll('-', ' ')}`, async () => {
    const want = c.make();
    const svg = join(out, `${c.name}.svg`);
    const run = spawnSync(process.env.REPORT, ['--svg', svg, ...want.logs], { encoding: 'utf8', timeout: 30000 });
    assert.equal(run.status, 0, run.stderr);
    await page.goto(pathToFileURL(svg).href);
    const d = await page.evaluate(drawn);
    assert.equal(d.tag, 'svg');
    assert.equal(d.errors, 0, 'the SVG parses');
    assert.equal(d.scripts, 0);
    assert.ok(d.width >= 900 && d.height >= 700, `drawn at ${d.width} by ${d.height}`);
    assert.deepEqual(d.outside, [], 'labels outside the drawing');

    assert.deepEqual(d.points.map((p) => p.ms).sort((a, b) => a - b), [...want.firstAudio].sort((a, b) => a - b));
    assert.ok(d.points.every((p) => p.inside), 'every point inside the drawing');
    const byMs = [...d.points].sort((a, b) => a.ms - b.ms);
    for (let i = 1; i < byMs.length; i++)
      if (byMs[i].ms > byMs[i - 1].ms) assert.ok(byMs[i].y < byMs[i - 1].y, `${byMs[i].ms} ms drawn above ${byMs[i - 1].ms} ms`);

    assert.equal(d.bars.reduce((sum, b) => sum + b.count, 0), want.firstAudio.length, 'the bars hold every point');
    const perRequest = d.bars.map((b) => b.height / b.count);
    for (const h of perRequest) assert.ok(Math.abs(h - perRequest[0]) < 0.2, `bar heights per request: ${perRequest}`);

    assert.equal(d.labels.filter((t) => t === 'restart').length, want.restarts);
    if (want.axis) assert.ok(d.labels.some((t) => want.axis.test(t)), `an axis titled ${want.axis}: ${d.labels}`);
    else assert.ok(d.labels.some((t) => /No request .* reached first audio/.test(t)));

    const png = join(out, `${c.name}.png`);
    await page.screenshot({ path: png });
    console.log(`screenshot: ${png}`);
  });
}

test('the drawings load nothing from anywhere', () => {
  assert.deepEqual(requested, []);
});
