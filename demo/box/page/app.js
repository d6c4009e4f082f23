// The demo page: settings through the platform stand-in, speech through the real relay, played
// with Web Audio as it streams in, and each request's timing lines drawn as a chart.
'use strict';

const $ = (id) => document.getElementById(id);
// What the browser test reads back; also handy in the console.
window.demo = { requests: [], players: [], peak: 0 };

// ---- one audio graph for the page's whole life ----------------------------------------------
// Starting the audio device takes about half a second, so it happens at load rather than on a
// press. Browsers that hold audio back until the user has touched the page get it resumed on the
// first gesture anywhere (pointerdown comes before the click it belongs to).
const audio = new AudioContext();
const analyser = audio.createAnalyser();
analyser.fftSize = 2048;
analyser.connect(audio.destination);
const samplesSeen = new Float32Array(analyser.fftSize);

function resumeAudio() {
  if (audio.state === 'suspended') audio.resume().catch(() => {});
}
for (const type of ['pointerdown', 'keydown', 'touchstart']) {
  window.addEventListener(type, resumeAudio, { capture: true, passive: true });
}

function currentLevel() {
  analyser.getFloatTimeDomainData(samplesSeen);
  let peak = 0;
  for (const s of samplesSeen) peak = Math.max(peak, Math.abs(s));
  return peak;
}
window.demo.currentLevel = currentLevel;

(function watchLevel() {
  const peak = currentLevel();
  window.demo.peak = Math.max(window.demo.peak, peak);
  $('level').style.width = Math.min(100, peak * 200) + '%';
  requestAnimationFrame(watchLevel);
})();

// When a sample scheduled at `contextTime` reaches the speakers, on the performance.now() clock.
function performanceTimeAt(contextTime) {
  const stamp = audio.getOutputTimestamp ? audio.getOutputTimestamp() : null;
  if (stamp && stamp.performanceTime > 0) return stamp.performanceTime + (contextTime - stamp.contextTime) * 1000;
  return performance.now() + (contextTime - audio.currentTime + (audio.outputLatency || audio.baseLatency || 0)) * 1000;
}

// ---- playback -------------------------------------------------------------------------------
const lead = 0.05;  // seconds between a piece's arrival and its start: room for the next piece
const audible = 1 / 512;  // a sample quieter than this is still silence

// Plays little-endian 16-bit mono PCM pieces back to back as they arrive. `onSound` gets the
// performance time at which the first audible sample reaches the output.
function pcmPlayer(rate, onSound) {
  let next = 0, carry = null, heard = false;
  const player = {
    sources: new Set(),
    onIdle: null,  // called once nothing scheduled is left to play
    play(bytes) {
      if (carry) {
        const joined = new Uint8Array(carry.length + bytes.length);
        joined.set(carry);
        joined.set(bytes, carry.length);
        bytes = joined;
        carry = null;
      }
      if (bytes.length % 2) { carry = bytes.slice(bytes.length - 1); bytes = bytes.subarray(0, bytes.length - 1); }
      if (!bytes.length) return null;
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
      const buffer = audio.createBuffer(1, bytes.length / 2, rate);
      const out = buffer.getChannelData(0);
      for (let i = 0; i < out.length; i++) out[i] = view.getInt16(2 * i, true) / 32768;
      const source = audio.createBufferSource();
      source.buffer = buffer;
      source.connect(analyser);
      const at = Math.max(next, audio.currentTime + lead);
      source.start(at);
      player.sources.add(source);
      source.onended = () => {
        player.sources.delete(source);
        if (!player.sources.size && player.onIdle) player.onIdle();
      };
      next = at + buffer.duration;
      if (!heard) {
        const first = out.findIndex((s) => Math.abs(s) >= audible);
        if (first >= 0) { heard = true; onSound(performanceTimeAt(at + first / rate)); }
      }
      return at;
    },
    stop() {
      for (const s of player.sources) { s.onended = null; try { s.stop(); } catch (e) { /* not started */ } }
      player.sources.clear();
      if (player.onIdle) player.onIdle();
    },
  };
  return player;
}

// The one reply playing or streaming, if any: a new one always stops it first.
let current = null;
// The last reply's audio, for Replay and Download.
let lastReply = null;

function setPlaying(on) {
  const button = $('speak');
  button.textContent = on ? 'Stop' : 'Speak';
  button.classList.toggle('stop', on);
  button.setAttribute('aria-label', on ? 'Stop playback' : 'Speak the text');
  updateSpeakable();
}

function stopPlayback() {
  if (!current) return;
  const session = current;
  current = null;
  session.stopped = true;
  session.record.stopped = true;
  session.controller.abort();  // the relay sees the browser leave
  if (session.player) session.player.stop();
  setPlaying(false);
  say('Stopped.');
}

// Resolves once everything scheduled has been heard, or at once when nothing is.
function whenPlayed(session) {
  return new Promise((resolve) => {
    if (!session.player || !session.player.sources.size) return resolve();
    session.player.onIdle = resolve;
  });
}

function pcmBytes(chunks, total) {
  const all = new Uint8Array(total - (total % 2));
  let at = 0;
  for (const c of chunks) {
    const n = Math.min(c.length, all.length - at);
    all.set(c.subarray(0, n), at);
    at += n;
  }
  return all;
}

// A WAV file with its sizes filled in (the streamed replies carry a header for unknown sizes).
function wavFile(pcm, rate) {
  const header = new DataView(new ArrayBuffer(44));
  const text = (at, s) => { for (let i = 0; i < s.length; i++) header.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); header.setUint32(4, 36 + pcm.length, true); text(8, 'WAVE');
  text(12, 'fmt '); header.setUint32(16, 16, true); header.setUint16(20, 1, true); header.setUint16(22, 1, true);
  header.setUint32(24, rate, true); header.setUint32(28, rate * 2, true); header.setUint16(32, 2, true);
  header.setUint16(34, 16, true);
  text(36, 'data'); header.setUint32(40, pcm.length, true);
  return new Blob([header.buffer, pcm], { type: 'audio/wav' });
}

// ---- messages -------------------------------------------------------------------------------
function say(text, detail = '', isError = false) {
  $('message').textContent = text;
  $('message').className = isError ? 'error' : '';
  $('detail').textContent = detail;
}

// What each refusal asks of the user; the service's own message is shown beneath as detail.
const refusalAdvice = {
  400: 'The model could not read the request. Try other text or another voice.',
  401: 'The box does not know who you are. Sign in to the box again.',
  403: 'Read-aloud is off. Turn on read-aloud above.',
  404: 'The chosen model deployment has changed. Choose the model again.',
  409: 'The chosen model is not ready or not deployed. Choose a deployed model, or wait until it is ready.',
  500: 'The request could not be prepared. Try again.',
  502: 'The speech model could not be reached. Check that it is running, then try again.',
  503: 'The box did not pass your sign-in on. Reopen the read-aloud plug-in from the box.',
};
const unreachable = 'The speech service cannot be reached. Check that the demo box is still running, then reload the page.';

function sayRefusal(status, message) {
  say(refusalAdvice[status] || 'The speech service refused the request.', status + ': ' + message, true);
}

// ---- settings -------------------------------------------------------------------------------
async function json(url, options) {
  const res = await fetch(url, options);
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(body.error || res.status + ' ' + res.statusText);
  return body;
}

const languageNames = typeof Intl.DisplayNames === 'function' ? new Intl.DisplayNames(['en'], { type: 'language' }) : null;

function voiceName(code) {
  if (code === 'dynamic') return 'Cloned voice (reference speaker)';
  let name = null;
  try { name = languageNames && languageNames.of(code); } catch (e) { /* not a language code */ }
  return name && name !== code ? name + ' (' + code + ')' : code;
}

function explainVoice() {
  $('voiceNote').textContent = $('voice').value === 'dynamic'
    ? 'The cloned voice imitates a short reference recording that the relay sends to the model with your text.'
    : '';
}

async function loadSettings() {
  const s = await json('/demo/settings');
  const model = $('model');
  model.innerHTML = '';
  for (const m of s.models) model.add(new Option(m.label, m.id, false, m.id === s.deployment));
  $('readAloud').checked = s.readAloud;
  await loadVoices();
}

async function loadVoices() {
  const v = await json('/demo/voices?deployment=' + encodeURIComponent($('model').value));
  const voice = $('voice');
  voice.innerHTML = '';
  for (const name of v.voices) voice.add(new Option(voiceName(name), name, false, name === v.default_voice));
  explainVoice();
}

async function saveSettings(change) {
  try {
    await json('/demo/settings', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(change) });
  } catch (e) {
    say(e instanceof TypeError ? unreachable : 'The setting was not saved.', e instanceof TypeError ? '' : String(e.message), true);
  }
}

// ---- speaking -------------------------------------------------------------------------------
function updateSpeakable() {
  const n = $('text').value.length;
  $('count').textContent = n.toLocaleString('en') + (n === 1 ? ' character' : ' characters');
  $('speak').disabled = !current && $('text').value.trim() === '';
}

async function speak() {
  stopPlayback();  // never two replies at once
  if ($('text').value.trim() === '') {
    say('Type some text to read aloud first.');
    return;
  }
  resumeAudio();
  const record = { sentAt: performance.now(), firstByteAt: null, firstPlayAt: null, firstSoundAt: null, endAt: null,
    playedAt: null, bytes: 0, rate: 0, status: 0, stages: [], error: null, stopped: false };
  window.demo.requests.push(record);
  const session = { controller: new AbortController(), player: null, record, chunks: [], stopped: false };
  current = session;
  setPlaying(true);
  say('Speaking…');
  showFigures(null);
  drawChart(record);

  let since = null;
  try {
    since = (await json('/demo/diag')).next;
    const res = await fetch('/audio-api/speech', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ input: $('text').value, voice: $('voice').value, response_format: 'pcm',
        speed: Number($('speed').value) }),
      signal: session.controller.signal,
    });
    record.status = res.status;
    if (!res.ok) {
      const body = await res.json().catch(() => ({}));
      record.error = body.error || res.statusText;
      sayRefusal(res.status, record.error);
    } else {
      record.rate = Number(res.headers.get('X-Sample-Rate')) || 22050;
      session.player = pcmPlayer(record.rate, (at) => { record.firstSoundAt = at; });
      window.demo.players[window.demo.requests.indexOf(record)] = session.player;
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (record.firstByteAt === null) record.firstByteAt = performance.now();
        record.bytes += value.length;
        session.chunks.push(value);
        if (session.player.play(value) !== null && record.firstPlayAt === null) record.firstPlayAt = performance.now();
      }
      record.endAt = performance.now();
      keepReply(session);
      say('Playing…');
      showFigures(record);
      await whenPlayed(session);
      if (session.stopped) return finish(record, since);
      record.playedAt = performance.now();
      say('Done.');
    }
  } catch (e) {
    if (session.stopped) {
      keepReply(session);  // what arrived before Stop can still be replayed
    } else {
      record.error = String(e);
      if (e instanceof TypeError) say(unreachable, String(e.message), true);
      else say('Something went wrong on this page.', String(e), true);
    }
  }
  if (current === session) {
    current = null;
    setPlaying(false);
  }
  return finish(record, since);
}

async function finish(record, since) {
  record.stages = since === null ? [] : await waitForStages(since);
  if (window.demo.requests[window.demo.requests.length - 1] !== record) return;  // a newer one shows
  showFigures(record.bytes ? record : null);
  drawChart(record);
}

function keepReply(session) {
  if (!session.record.bytes) return;
  lastReply = { pcm: pcmBytes(session.chunks, session.record.bytes), rate: session.record.rate };
  $('replay').disabled = false;
  $('download').disabled = false;
}

function replay() {
  stopPlayback();
  if (!lastReply) return;
  resumeAudio();
  const record = { replay: true, stopped: false };
  const session = { controller: new AbortController(), player: pcmPlayer(lastReply.rate, () => {}), record, stopped: false };
  current = session;
  setPlaying(true);
  session.player.play(lastReply.pcm);
  say('Replaying…');
  whenPlayed(session).then(() => {
    if (current !== session) return;
    current = null;
    setPlaying(false);
    say('Done.');
  });
}

function download() {
  if (!lastReply) return;
  const link = document.createElement('a');
  link.href = URL.createObjectURL(wavFile(lastReply.pcm, lastReply.rate));
  link.download = 'speech.wav';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

function showFigures(record) {
  const list = $('figures');
  list.innerHTML = '';
  if (!record) return;
  const add = (label, value) => {
    const item = document.createElement('li');
    item.append(label + ' ');
    const b = document.createElement('b');
    b.textContent = value;
    item.append(b);
    list.append(item);
  };
  if (record.firstSoundAt !== null) add('First sound heard after', Math.round(record.firstSoundAt - record.sentAt) + ' ms');
  if (record.bytes) add('Reply length', (record.bytes / 2 / record.rate).toFixed(1) + ' s of audio');
  const firstAudio = record.stages.find((s) => s.stage === 'audio-received');
  if (firstAudio) add("Service's first audio at", firstAudio.elapsedMs + ' ms');
}

// The timing lines of the request just made: the first request the service numbered after `since`.
async function waitForStages(since) {
  try {
    for (let i = 0; i < 40; i++) {
      const d = await json('/demo/diag?since=' + since);
      const first = d.lines.find((l) => l.stage === 'start');
      if (first) {
        const mine = d.lines.filter((l) => l.request === first.request);
        if (mine.some((l) => l.stage === 'finished')) return mine;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  } catch (e) { /* the box has gone: no timeline */ }
  return [];
}

// ---- the chart ------------------------------------------------------------------------------
const stageNames = { start: 'request in', 'deployment-response': 'lookups answered', 'deployment-selected': 'deployment chosen',
  'model-response': 'model headers', 'audio-received': 'first audio', finished: 'finished' };
const svgNS = 'http://www.w3.org/2000/svg';
let charted = null;  // the record the chart shows, redrawn when the page changes width

function svgElement(parent, name, attributes, text) {
  const e = document.createElementNS(svgNS, name);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  parent.appendChild(e);
  return e;
}

// A round step giving about `count` intervals up to `span`.
function tickStep(span, count) {
  const raw = span / Math.max(1, count);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
  return 10 * power;
}

function chartRows(record) {
  const rows = record.stages.map((s) => ({ name: stageNames[s.stage] || s.stage, ms: s.elapsedMs || 0,
    status: s.status, browser: false }));
  if (rows.length && record.firstSoundAt !== null) {
    rows.push({ name: 'first sound heard', ms: Math.round(record.firstSoundAt - record.sentAt), browser: true });
  }
  return rows;
}

function drawChart(record) {
  charted = record;
  const box = $('chart');
  box.innerHTML = '';
  const width = Math.max(240, Math.round(box.clientWidth || 600));
  const rows = chartRows(record);
  const rowHeight = 24, top = 10, axis = 28;
  const height = rows.length ? top + rows.length * rowHeight + axis : 60;
  const svg = svgElement(box, 'svg', { width, height, viewBox: `0 0 ${width} ${height}`, 'aria-hidden': 'true' });
  fillTable(rows);
  if (!rows.length) {
    svgElement(svg, 'text', { class: 'empty', x: 10, y: 34 }, record.sentAt ? 'Waiting for the timing lines…' : 'No request yet.');
    $('chartSummary').textContent = 'No timeline yet.';
    return;
  }

  const pad = 8;
  const names = rows.map((r) => svgElement(svg, 'text', { class: 'name', x: pad, y: 0 }, r.name));
  const nameWidth = Math.min(width * 0.45, Math.max(...names.map((n) => n.getComputedTextLength())));
  const x0 = pad + nameWidth + 10, x1 = width - pad;
  // Short requests keep their real length: the axis never spans less than 100 ms.
  const span = Math.max(100, ...rows.map((r) => r.ms));
  const step = tickStep(span, Math.max(2, Math.floor((x1 - x0) / 70)));
  const end = Math.ceil(span / step) * step;
  const xAt = (ms) => x0 + (x1 - x0) * ms / end;

  const axisY = top + rows.length * rowHeight + 4;
  svgElement(svg, 'line', { x1: x0, y1: axisY, x2: x1, y2: axisY, stroke: '#999' });
  for (let t = 0; t <= end + step / 2; t += step) {
    const x = xAt(t);
    svgElement(svg, 'line', { x1: x, y1: top - 4, x2: x, y2: axisY + 4, stroke: '#e2e2e2' });
    const label = svgElement(svg, 'text', { class: 'tick', x, y: axisY + 16, 'text-anchor': 'middle' },
      t === 0 ? '0' : t + (t + step > end + step / 2 ? ' ms' : ''));
    const w = label.getComputedTextLength();
    if (x + w / 2 > width - 2) label.setAttribute('text-anchor', 'end'), label.setAttribute('x', width - 2);
    if (x - w / 2 < x0 - 4) label.setAttribute('text-anchor', 'start');
  }

  rows.forEach((r, i) => {
    const y = top + i * rowHeight + rowHeight / 2;
    names[i].setAttribute('y', y + 4);
    const x = xAt(r.ms);
    const colour = r.browser ? '#c86b00' : '#2a6f67';
    svgElement(svg, 'rect', { x: x0, y: y - 4, width: Math.max(1, x - x0), height: 8, fill: r.browser ? '#f3d2a8' : '#a9d3cc' });
    if (r.browser) svgElement(svg, 'line', { x1: x, y1: top - 4, x2: x, y2: axisY, stroke: colour, 'stroke-dasharray': '3 3' });
    svgElement(svg, 'circle', { cx: x, cy: y, r: 4, fill: colour });
    const value = svgElement(svg, 'text', { class: 'value', x: x + 8, y: y + 4 }, r.ms + ' ms' + (r.status ? ' · ' + r.status : ''));
    const w = value.getComputedTextLength();
    if (x + 8 + w > width - 2) value.setAttribute('text-anchor', 'end'), value.setAttribute('x', x - 8);
  });
  window.demo.timelineDrawn = record.stages.length;
  const last = record.stages[record.stages.length - 1];
  $('chartSummary').textContent = rows.map((r) => r.name + ' at ' + r.ms + ' ms').join(', ') +
    (last ? '. The request ended after ' + last.elapsedMs + ' ms.' : '.');
}

function fillTable(rows) {
  const body = $('stages').tBodies[0];
  body.innerHTML = '';
  for (const r of rows) {
    const tr = body.insertRow();
    tr.insertCell().textContent = r.name + (r.status ? ' (status ' + r.status + ')' : '');
    const ms = tr.insertCell();
    ms.className = 'ms';
    ms.textContent = r.ms;
  }
}

new ResizeObserver(() => { if (charted) drawChart(charted); }).observe($('chart'));

// ---- wiring ---------------------------------------------------------------------------------
$('speak').addEventListener('click', () => (current ? stopPlayback() : speak()));
$('replay').addEventListener('click', replay);
$('download').addEventListener('click', download);
$('text').addEventListener('input', updateSpeakable);
$('text').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); speak(); }
});
$('speed').addEventListener('input', () => { $('speedValue').textContent = Number($('speed').value).toFixed(1) + '×'; });
$('voice').addEventListener('change', explainVoice);
$('model').addEventListener('change', async () => {
  await saveSettings({ deployment: $('model').value });
  await loadVoices().catch((e) => say(unreachable, String(e.message), true));
});
$('readAloud').addEventListener('change', () => saveSettings({ readAloud: $('readAloud').checked }));
updateSpeakable();
drawChart({ stages: [], firstSoundAt: null });
loadSettings().then(() => { window.demo.ready = true; },
  (e) => say(e instanceof TypeError ? unreachable : 'The settings could not be loaded.', String(e.message), true));
