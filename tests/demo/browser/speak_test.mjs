// The demo page in headless Chromium against a running demo box: sentences spoken through the
// real service and heard while they stream, Stop and a second Speak, the downloaded WAV, the
// chart at phone and desktop widths, refusals and a vanished service in plain words.
// Usage: node --test speak_test.mjs (DEMO_BOX: the demo-box binary, DEMO_PORT, SCREENSHOT).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const port = process.env.DEMO_PORT || '8090';
const base = `http://127.0.0.1:${port}`;
const longText = 'This is a long passage for the playback controls. '.repeat(40);
let box, browser, page;
let boxLog = '';  // what the box and the programs it runs write to standard error

function waitForReady(child, limitMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('demo box not ready in time')), limitMs);
    child.stdout.on('data', (d) => { if (String(d).includes('Demo box ready')) { clearTimeout(timer); resolve(); } });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('demo box exited with ' + code)); });
  });
}

// One whole reply straight from the box, so the page's first press meets a warm box.
async function warmUp() {
  await (await fetch(base + '/demo/settings', { signal: AbortSignal.timeout(10000) })).arrayBuffer();  // the user's defaults
  const res = await fetch(base + '/audio-api/speech', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ input: 'Warm up.', voice: 'en', response_format: 'pcm' }),
    signal: AbortSignal.timeout(30000),
  });
  assert.equal(res.status, 200);
  await res.arrayBuffer();
}

before(async () => {
  box = spawn(process.env.DEMO_BOX, [], {
    env: { ...process.env, DEMO_PORT: port, DEMO_STATE: mkdtempSync(join(tmpdir(), 'demo-state-')) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  box.stderr.on('data', (d) => { boxLog += d; process.stderr.write(d); });
  await waitForReady(box, 30000);
  await warmUp();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', timeout: 30000,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
  page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(30000);
  await page.goto(base + '/');
  await page.waitForFunction(() => window.demo && window.demo.ready);
});

after(async () => {
  if (browser) await browser.close();
  if (box && box.exitCode === null) {
    let timer;
    const exited = new Promise((r) => box.once('exit', r));
    box.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, 40000); })]);
    clearTimeout(timer);  // a pending timer would keep the runner alive
  }
});

const requestCount = () => page.evaluate(() => window.demo.requests.length);

// Speaks the text box's contents and waits until the reply has played and its timeline is drawn.
async function speakAndWait() {
  const n = await requestCount();
  await page.click('#speak');
  await page.waitForFunction((i) => window.demo.requests.length > i && window.demo.requests[i].stages.length > 0 &&
    window.demo.timelineDrawn !== undefined, n, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#speak').textContent === 'Speak', null, { timeout: 60000 });
  return page.evaluate((i) => window.demo.requests[i], n);
}

// Starts speaking the long text and waits until its sound is heard; returns the request's index.
async function startLong(how) {
  await page.fill('#text', longText);
  const n = await requestCount();
  await how();
  await page.waitForFunction((i) => window.demo.requests.length > i && window.demo.requests[i].firstSoundAt !== null &&
    window.demo.currentLevel() > 0.01, n, { timeout: 30000 });
  return n;
}

// Every label of the chart lies inside the chart's box, at the page's current width.
async function assertLabelsInside(width) {
  await page.setViewportSize({ width, height: 900 });
  await page.waitForFunction(() => {
    const svg = document.querySelector('#chart svg');
    return svg && Math.abs(Number(svg.getAttribute('width')) - document.getElementById('chart').clientWidth) < 2;
  });
  const r = await page.evaluate(() => {
    const frame = document.querySelector('#chart svg').getBoundingClientRect();
    const texts = [...document.querySelectorAll('#chart svg text')];
    const outside = texts.filter((t) => {
      const b = t.getBoundingClientRect();
      return b.left < frame.left - 0.5 || b.right > frame.right + 0.5 || b.top < frame.top - 0.5 || b.bottom > frame.bottom + 0.5;
    }).map((t) => t.textContent);
    return { count: texts.length, outside, pageWidth: document.documentElement.scrollWidth };
  });
  assert.ok(r.count >= 7, 'the chart has its stage and axis labels at ' + width + ' px');
  assert.deepEqual(r.outside, [], 'labels outside the chart at ' + width + ' px');
  assert.ok(r.pageWidth <= width, 'no sideways scrolling at ' + width + ' px');
}

test('a sentence is spoken through the relay and heard while it streams', async () => {
  await page.fill('#text', 'Hello from the box. This sentence is read aloud while the model is still speaking it.');
  const r = await speakAndWait();
  assert.equal(r.status, 200);
  assert.ok(r.bytes > 22050, 'at least half a second of audio');
  assert.ok(r.firstPlayAt !== null && r.firstPlayAt < r.endAt - 1000, 'playback started well before the reply ended');
  const firstSound = r.firstSoundAt - r.sentAt;
  console.log(`first sound on the first press: ${firstSound.toFixed(0)} ms`);
  assert.ok(firstSound > 0 && firstSound < 300, 'first sound heard ' + firstSound + ' ms after the press');
  const peak = await page.evaluate(() => window.demo.peak);
  assert.ok(peak > 0.01, 'the audio graph received sound, peak ' + peak);
  assert.deepEqual(r.stages.map((s) => s.stage),
    ['start', 'deployment-response', 'deployment-selected', 'model-response', 'audio-received', 'finished']);
  assert.equal(await page.evaluate(() => window.demo.timelineDrawn), 6);
  assert.match(await page.textContent('#figures'), /First sound heard after \d+ ms.*Reply length \d+\.\d s of audio.*first audio at \d+ ms/);

  await assertLabelsInside(1280);
  if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT });
  await assertLabelsInside(375);
  if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT.replace(/\.png$/, '-375.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });

  for (let i = 0; i < 2; i++) {
    const warm = await speakAndWait();
    console.log(`first sound on a warm press: ${(warm.firstSoundAt - warm.sentAt).toFixed(0)} ms`);
  }
});

test('the download is a WAV whose header sizes match its data', async () => {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const wav = readFileSync(await file.path());
  assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
  assert.equal(wav.toString('latin1', 8, 16), 'WAVEfmt ');
  assert.equal(wav.readUInt32LE(4), wav.length - 8);
  assert.equal(wav.readUInt16LE(20), 1, 'PCM');
  assert.equal(wav.readUInt16LE(34), 16, '16-bit');
  assert.equal(wav.toString('latin1', 36, 40), 'data');
  assert.equal(wav.readUInt32LE(40), wav.length - 44);
  const last = await page.evaluate(() => window.demo.requests[window.demo.requests.length - 1]);
  assert.equal(wav.readUInt32LE(24), last.rate);
  assert.equal(wav.length - 44, last.bytes - (last.bytes % 2), 'the data is the whole reply');
});

test('Stop silences playback at once and the relay sees the browser leave', async () => {
  const n = await startLong(() => page.click('#speak'));
  const stopMs = await page.evaluate(async () => {
    const t0 = performance.now();
    document.getElementById('speak').click();
    while (window.demo.currentLevel() > 0.001 && performance.now() - t0 < 2000) await new Promise((r) => setTimeout(r, 5));
    return performance.now() - t0;
  });
  assert.ok(stopMs < 200, 'silent ' + stopMs + ' ms after Stop');
  assert.equal(await page.textContent('#speak'), 'Speak');
  await page.waitForFunction((i) => window.demo.requests[i].stages.length > 0, n, { timeout: 30000 });
  const r = await page.evaluate((i) => window.demo.requests[i], n);
  assert.ok(r.stopped);
  // The whole text is about a minute of speech; its request ended when the browser left.
  assert.equal(r.endAt, null, 'the reply was still streaming when Stop was pressed');
  const finished = r.stages.find((s) => s.stage === 'finished');
  assert.ok(finished && finished.elapsedMs < 10000, 'the relay ended with the browser, line 6 at ' + (finished && finished.elapsedMs) + ' ms');
});

test('a second Speak stops the first: never two replies at once', async () => {
  const n = await startLong(() => page.click('#speak'));
  await page.focus('#text');
  await page.keyboard.press('Control+Enter');
  await page.waitForFunction((i) => window.demo.requests.length > i + 1 && window.demo.requests[i + 1].firstSoundAt !== null, n);
  const state = await page.evaluate((i) => ({
    firstStopped: window.demo.requests[i].stopped,
    firstSources: window.demo.players[i].sources.size,
    secondSources: window.demo.players[i + 1].sources.size,
  }), n);
  assert.deepEqual(state.firstStopped, true);
  assert.equal(state.firstSources, 0, 'nothing of the first reply still plays');
  assert.ok(state.secondSources > 0, 'the second reply plays');
  await page.click('#speak');  // Stop
  assert.equal(await page.textContent('#speak'), 'Speak');
});

test('empty text is not sent', async () => {
  await page.fill('#text', '   ');
  assert.equal(await page.isDisabled('#speak'), true);
  const n = await requestCount();
  await page.focus('#text');
  await page.keyboard.press('Control+Enter');
  assert.equal(await requestCount(), n);
  assert.match(await page.textContent('#message'), /Type some text/);
});

test('the clone model speaks the dynamic voice', async () => {
  await page.selectOption('#model', 'clone');
  await page.waitForFunction(() => [...document.querySelectorAll('#voice option')].some((o) => o.value === 'dynamic'));
  await page.selectOption('#voice', 'dynamic');
  assert.match(await page.textContent('#voiceNote'), /reference recording/);
  await page.fill('#text', 'A cloned voice.');
  const r = await speakAndWait();
  assert.equal(r.status, 200);
  assert.ok(r.bytes > 0);
  // Only the clone model takes a form, and it says when it spoke from the form's speaker.
  assert.match(boxLog, /speech: \d+ bytes of text, the clone form's speaker, pitch \d+/);
  await page.selectOption('#model', 'plain');
  await page.waitForFunction(() => [...document.querySelectorAll('#voice option')].some((o) => o.textContent === 'English (en)'));
});

test('read-aloud off is explained in plain words, with the refusal as detail', async () => {
  await page.uncheck('#readAloud');
  await page.waitForTimeout(300);
  await page.fill('#text', 'Not to be read.');
  const r = await speakAndWait();
  assert.equal(r.status, 403);
  assert.match(await page.textContent('#message'), /Turn on read-aloud above/);
  assert.equal(await page.textContent('#detail'), '403: 网页朗读已关闭');
  await page.check('#readAloud');
});

test('a service that has gone is reported, not an endless "Speaking…"', async () => {
  const exited = new Promise((r) => box.once('exit', r));
  box.kill('SIGTERM');
  let timer;
  await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, 40000); })]);
  clearTimeout(timer);
  assert.notEqual(box.exitCode, null, 'the demo box stopped');
  await page.fill('#text', 'Is anybody there?');
  await page.click('#speak');
  await page.waitForFunction(() => /cannot be reached/.test(document.getElementById('message').textContent), null, { timeout: 10000 });
  await page.waitForFunction(() => document.querySelector('#speak').textContent === 'Speak', null, { timeout: 10000 });
});
