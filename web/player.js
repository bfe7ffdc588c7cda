// The player page: the song, the controls and the facts. The body's
// data-state tells where the song is: loading, ready or error. The song's stream
// lives in a Web Worker (worker.js) and its frames go straight from there to
// the AudioWorklet (worklet.js), which plays them at the song's rate; this
// page only sends commands and shows what the two report.
const $ = (id) => document.getElementById(id);
const worker = new Worker(new URL("worker.js", import.meta.url), { type: "module" });

let song = null;        // {bytes, name} of the song loaded
let frames = 0;         // its length in frames
let rate = 0;           // its rate: the audio context's
let context = null;     // the AudioContext, made at the song's rate on the first play
let node = null;        // the worklet's node
let gain = null;
let playing = false;
let seeking = false;    // the seek bar is being dragged
const mute = new Set();
const solo = new Set();

worker.postMessage({ type: "hello" });

function clock(frame) {
  const seconds = rate > 0 ? Math.floor(frame / rate) : 0;
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

function showPosition(position) {
  const time = $("time");
  time.dataset.position = String(position);
  time.textContent = `${clock(position)} / ${clock(frames)}`;
  if (!seeking) $("seek").value = String(position);
}

// The named settings of the form, as the library takes them.
function settings() {
  const out = {};
  for (const el of document.querySelectorAll("[data-setting]")) {
    const name = el.dataset.setting;
    if (el.type === "checkbox") out[name] = el.checked ? "on" : "off";
    else if (el.value.trim() !== "") out[name] = el.value.trim();
  }
  if (mute.size) out.mute = [...mute].sort((a, b) => a - b).join(",");
  if (solo.size) out.solo = [...solo].sort((a, b) => a - b).join(",");
  return out;
}

function setPlaying(on) {
  playing = on;
  $("play").textContent = on ? "Pause" : "Play";
  if (node) node.port.postMessage({ type: "play", playing: on });
}

// Opens the song in the worker again (new song or new settings), from `position`.
function open(position) {
  if (!song) return;
  $("error").textContent = "";
  document.body.dataset.state = "loading";
  worker.postMessage({ type: "open", bytes: song.bytes, settings: settings(), name: song.name, position });
}

// The audio context at the song's rate, with the worklet fed by the worker.
async function connectAudio() {
  if (context && context.sampleRate === rate) return;
  if (context) await context.close();
  context = new AudioContext({ sampleRate: rate });
  await context.audioWorklet.addModule(new URL("worklet.js", import.meta.url));
  node = new AudioWorkletNode(context, "melkora-player", { numberOfInputs: 0, outputChannelCount: [2] });
  gain = new GainNode(context, { gain: Number($("volume").value) });
  node.connect(gain).connect(context.destination);
  node.port.onmessage = (event) => {
    const msg = event.data;
    if (msg.type !== "position") return;
    $("time").dataset.playing = String(msg.playing);
    showPosition(msg.position);
    if (msg.ended && playing) setPlaying(false);
  };
  const channel = new MessageChannel();
  node.port.postMessage({ type: "feed", port: channel.port2 }, [channel.port2]);
  worker.postMessage({ type: "port", port: channel.port1 }, [channel.port1]);
}

worker.onmessage = (event) => {
  const msg = event.data;
  switch (msg.type) {
    case "version":
      $("version").textContent = msg.version;
      break;
    case "opened":
      frames = msg.frames;
      rate = msg.rate;
      $("seek").max = String(frames);
      $("level").value = 0;
      $("level-row").hidden = false;
      showFacts(msg.info);
      break;
    case "progress":
      $("level").value = msg.total > 0 ? msg.done / msg.total : 0;
      break;
    case "ready":
      document.body.dataset.state = "ready";
      $("level-row").hidden = true;
      frames = msg.frames;
      $("seek").max = String(frames);
      showFacts(msg.info);
      for (const id of ["play", "seek", "download"]) $(id).disabled = false;
      showPosition(msg.position);
      // A new rate needs a new audio context: made here when playing, else on the next play.
      if (context && context.sampleRate !== rate && playing) connectAudio().then(() => setPlaying(true));
      break;
    case "seeked":
      showPosition(msg.position);
      break;
    case "error":
      document.body.dataset.state = "error";
      $("error").textContent = msg.error;
      $("level-row").hidden = true;
      break;
    case "wav": {
      const url = URL.createObjectURL(new Blob([msg.data], { type: "audio/wav" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = `${msg.name}.wav`;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      $("download").disabled = false;
      break;
    }
  }
};

const factRows = [
  ["Title", (i) => i.title], ["Copyright", (i) => i.copyright],
  ["Format", (i) => ({ smf0: "Standard MIDI File, format 0", smf1: "Standard MIDI File, format 1", ray: "RAY" })[i.format]],
  ["Tracks", (i) => i.tracks], ["Length", (i) => `${clock(i.frames)} (${i.frames} frames at ${i.rate} Hz)`],
  ["Melodic channels", (i) => (i.synth === "fm" ? "FM" : "NES")], ["Module mode", (i) => i.module_mode],
  ["Peak voices", (i) => Object.entries(i.peak_voices ?? i.counting_pass_peak_voices).map(([k, v]) => `${k} ${v}`).join(", ")],
  ["Tempo", (i) => (i.tempo ? `${i.bpm} BPM` : null)], ["Time signature", (i) => i.time_signature],
  ["Key", (i) => i.key_signature], ["Lyrics", (i) => (i.lyrics ? `${i.lyrics} events` : null)],
  ["Texts", (i) => i.texts.join(" / ") || null], ["Markers", (i) => i.markers.join(" / ") || null],
];

function showFacts(info) {
  const table = $("facts");
  table.replaceChildren();
  for (const [label, get] of factRows) {
    const value = get(info);
    if (value === null || value === undefined || value === "") continue;
    const row = table.insertRow();
    row.insertCell().textContent = label;
    row.insertCell().textContent = String(value);
  }
}

async function load(file) {
  setPlaying(false);
  for (const id of ["play", "seek", "download"]) $(id).disabled = true;
  song = { bytes: new Uint8Array(await file.arrayBuffer()), name: file.name };
  $("song-name").textContent = file.name;
  $("facts").replaceChildren();
  open(0);
}

$("file").addEventListener("change", (e) => { if (e.target.files.length) load(e.target.files[0]); });
const drop = $("drop");
drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (e) => {
  e.preventDefault();
  drop.classList.remove("over");
  if (e.dataTransfer.files.length) load(e.dataTransfer.files[0]);
});

$("play").addEventListener("click", async () => {
  if (!song) return;
  if (!playing) {
    await connectAudio();
    await context.resume();
    // At the end, play starts the song again.
    if (frames > 0 && Number($("time").dataset.position) >= frames) worker.postMessage({ type: "seek", frame: 0 });
  }
  setPlaying(!playing);
});
$("seek").addEventListener("input", () => { seeking = true; $("time").textContent = `${clock(Number($("seek").value))} / ${clock(frames)}`; });
$("seek").addEventListener("change", () => {
  seeking = false;
  worker.postMessage({ type: "seek", frame: Number($("seek").value) });
});
$("volume").addEventListener("input", () => { if (gain) gain.gain.value = Number($("volume").value); });
$("download").addEventListener("click", () => {
  if (!song) return;
  $("download").disabled = true;
  worker.postMessage({ type: "wav", bytes: song.bytes, settings: settings(), name: song.name });
});
$("settings").addEventListener("change", (e) => {
  if (e.target.closest("[data-setting]")) open(Number($("time").dataset.position));
});

// Mute and solo buttons for the 16 MIDI channels (for RAY songs: the tracks).
for (const [kind, set] of [["M", mute], ["S", solo]]) {
  for (let ch = 1; ch <= 16; ++ch) {
    const b = document.createElement("button");
    b.textContent = `${kind}${ch}`;
    b.title = `${kind === "M" ? "Mute" : "Solo"} channel ${ch}`;
    b.dataset[kind === "M" ? "mute" : "solo"] = String(ch);
    b.setAttribute("aria-pressed", "false");
    b.addEventListener("click", () => {
      if (set.has(ch)) set.delete(ch);
      else set.add(ch);
      b.setAttribute("aria-pressed", String(set.has(ch)));
      open(Number($("time").dataset.position));
    });
    $("channels").append(b);
  }
}
