// The demo page in headless Chromium against a running demo box: a sentence is spoken through the
// real service, played while it streams, and its timeline drawn; the read-aloud switch gives the
// 403 message. Usage: node --test speak_test.mjs (DEMO_BOX: the demo-box binary, DEMO_PORT, SCREENSHOT).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const port = process.env.DEMO_PORT || '8090';
const base = `http://127.0.0.1:${port}`;
let box, browser, page;
let boxLog = '';  // what the box and the programs it runs write to standard error

function waitForReady(child, limitMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('demo box not ready in time')), limitMs);
    child.stdout.on('data', (d) => { if (String(d).includes('Demo box ready')) { clearTimeout(timer); resolve(); } });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('demo box exited with ' + code)); });
  });
}

before(async () => {
  box = spawn(process.env.DEMO_BOX, [], {
    env: { ...process.env, DEMO_PORT: port, DEMO_STATE: mkdtempSync(join(tmpdir(), 'demo-state-')) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  box.stderr.on('data', (d) => { boxLog += d; process.stderr.write(d); });
  await waitForReady(box, 30000);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', timeout: 30000,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
  page = await browser.newPage();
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

async function speakAndWait() {
  const before = await page.evaluate(() => window.demo.requests.length);
  await page.click('#speak');
  await page.waitForFunction((n) => window.demo.requests.length > n && window.demo.timelineDrawn !== undefined &&
    window.demo.requests[n].stages.length > 0, before, { timeout: 60000 });
  return page.evaluate((n) => window.demo.requests[n], before);
}

test('a sentence is spoken through the relay while it streams', async () => {
  await page.fill('#text', 'Hello from the box. This sentence is read aloud while the model is still speaking it.');
  const r = await speakAndWait();
  assert.equal(r.status, 200);
  assert.ok(r.bytes > 22050, 'at least half a second of audio');
  assert.ok(r.firstPlayAt !== null && r.firstPlayAt < r.endAt - 1000, 'playback started well before the reply ended');
  const peak = await page.evaluate(() => window.demo.peak);
  assert.ok(peak > 0.01, 'the audio graph received sound, peak ' + peak);
  assert.deepEqual(r.stages.map((s) => s.stage),
    ['start', 'deployment-response', 'deployment-selected', 'model-response', 'audio-received', 'finished']);
  assert.equal(await page.evaluate(() => window.demo.timelineDrawn), 6);
  if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT });
});

test('the clone model speaks the dynamic voice', async () => {
  await page.selectOption('#model', 'clone');
  await page.waitForFunction(() => [...document.querySelectorAll('#voice option')].some((o) => o.value === 'dynamic'));
  await page.selectOption('#voice', 'dynamic');
  await page.fill('#text', 'A cloned voice.');
  const r = await speakAndWait();
  assert.equal(r.status, 200);
  assert.ok(r.bytes > 0);
  // Only the clone model takes a form, and it says when it spoke from the form's speaker.
  assert.match(boxLog, /speech: \d+ bytes of text, the clone form's speaker, pitch \d+/);
  await page.selectOption('#model', 'plain');
});

test('switching read-aloud off shows the refusal', async () => {
  await page.uncheck('#readAloud');
  await page.waitForTimeout(300);
  const r = await speakAndWait();
  assert.equal(r.status, 403);
  assert.equal(await page.textContent('#message'), '403: 网页朗读已关闭');
  await page.check('#readAloud');
});
