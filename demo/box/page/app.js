// The demo page: settings through the platform stand-in, speech through the real relay, played
// with Web Audio as it streams in, and each request's timing lines drawn as a timeline.
'use strict';

const $ = (id) => document.getElementById(id);
// What the browser test reads back; also handy in the console.
window.demo = { requests: [], peak: 0 };

let audio = null;     // AudioContext, made on first use
let analyser = null;

function showMessage(text, isError) {
  $('message').textContent = text;
  $('message').className = isError ? 'error' : '';
}

async function json(url, options) {
  const res = await fetch(url, options);
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(body.error || res.status + ' ' + res.statusText);
  return body;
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
  for (const name of v.voices) voice.add(new Option(name, name, false, name === v.default_voice));
}

async function saveSettings(change) {
  await json('/demo/settings', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(change) });
}

function audioGraph() {
  if (!audio) {
    audio = new AudioContext();
    analyser = audio.createAnalyser();
    analyser.fftSize = 2048;
    analyser.connect(audio.destination);
    const samples = new Float32Array(analyser.fftSize);
    const watch = () => {
      analyser.getFloatTimeDomainData(samples);
      let peak = 0;
      for (const s of samples) peak = Math.max(peak, Math.abs(s));
      window.demo.peak = Math.max(window.demo.peak, peak);
      $('level').style.width = Math.min(100, peak * 200) + '%';
      requestAnimationFrame(watch);
    };
    watch();
  }
  return audio;
}

// Plays little-endian 16-bit mono PCM pieces back to back as they arrive.
function pcmPlayer(ctx, rate) {
  let next = 0, carry = null;
  return {
    play(bytes) {
      if (carry) { const joined = new Uint8Array(carry.length + bytes.length); joined.set(carry); joined.set(bytes, carry.length); bytes = joined; carry = null; }
      if (bytes.length % 2) { carry = bytes.slice(bytes.length - 1); bytes = bytes.slice(0, bytes.length - 1); }
      if (!bytes.length) return null;
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
      const buffer = ctx.createBuffer(1, bytes.length / 2, rate);
      const out = buffer.getChannelData(0);
      for (let i = 0; i < out.length; i++) out[i] = view.getInt16(2 * i, true) / 32768;
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(analyser);
      const at = Math.max(next, ctx.currentTime + 0.05);
      source.start(at);
      next = at + buffer.duration;
      return at;
    },
  };
}

async function speak() {
  const ctx = audioGraph();
  await ctx.resume();
  const record = { sentAt: performance.now(), firstByteAt: null, firstPlayAt: null, endAt: null, bytes: 0, status: 0, stages: [], error: null };
  window.demo.requests.push(record);
  showMessage('Speaking…');
  const since = (await json('/demo/diag')).next;
  try {
    const res = await fetch('/audio-api/speech', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ input: $('text').value, voice: $('voice').value, response_format: 'pcm', speed: 1 }),
    });
    record.status = res.status;
    if (!res.ok) {
      const body = await res.json().catch(() => ({}));
      record.error = body.error || res.statusText;
      showMessage(res.status + ': ' + record.error, true);
    } else {
      const player = pcmPlayer(ctx, Number(res.headers.get('X-Sample-Rate')) || 22050);
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (record.firstByteAt === null) record.firstByteAt = performance.now();
        record.bytes += value.length;
        if (player.play(value) !== null && record.firstPlayAt === null) record.firstPlayAt = performance.now();
      }
      record.endAt = performance.now();
      showMessage('Done: ' + (record.bytes / 2 / 22050).toFixed(1) + ' s of audio; playback started ' +
        Math.round(record.endAt - record.firstPlayAt) + ' ms before the reply ended.');
    }
  } catch (e) {
    record.error = String(e);
    showMessage(record.error, true);
  }
  record.stages = await waitForStages(since);
  drawTimeline(record.stages);
}

// The timing lines of the request just made: the first request the service numbered after `since`.
async function waitForStages(since) {
  for (let i = 0; i < 40; i++) {
    const d = await json('/demo/diag?since=' + since);
    const first = d.lines.find((l) => l.stage === 'start');
    if (first) {
      const mine = d.lines.filter((l) => l.request === first.request);
      if (mine.some((l) => l.stage === 'finished')) return mine;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return [];
}

function drawTimeline(stages) {
  const svg = $('timeline');
  svg.innerHTML = '';
  const end = Math.max(1, ...stages.map((s) => s.elapsedMs || 0));
  const names = { 'deployment-response': 'lookups answered', 'deployment-selected': 'deployment chosen',
    'model-response': 'model headers', 'audio-received': 'first audio', finished: 'finished', start: 'start' };
  stages.forEach((s, i) => {
    const x = 10 + 560 * (s.elapsedMs || 0) / end, y = 18 + i * 21;
    svg.insertAdjacentHTML('beforeend',
      `<rect x="10" y="${y - 8}" width="${Math.max(1, x - 10)}" height="10" fill="#9cc"></rect>` +
      `<circle cx="${x}" cy="${y - 3}" r="4" fill="#366"></circle>` +
      `<text class="label" x="${Math.min(x + 8, 470)}" y="${y}">${names[s.stage] || s.stage} ${s.elapsedMs ?? 0} ms</text>`);
  });
  window.demo.timelineDrawn = stages.length;
}

$('speak').addEventListener('click', speak);
$('model').addEventListener('change', async () => { await saveSettings({ deployment: $('model').value }); await loadVoices(); });
$('readAloud').addEventListener('change', () => saveSettings({ readAloud: $('readAloud').checked }));
loadSettings().then(() => { window.demo.ready = true; }, (e) => showMessage(String(e), true));
