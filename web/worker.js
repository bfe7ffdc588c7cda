// The player's Web Worker: holds the song's stream, feeds the AudioWorklet
// its frames through a MessagePort of their own (so a busy page never stalls
// the sound), finds the level, seeks, and renders the WAV to download.
//
// From the page: {type: "port", port} (the worklet's end), {type: "open",
// bytes, settings, name, position}, {type: "seek", frame}, {type: "wav",
// bytes, settings, name}. To the page: "version", "progress", "opened" (with
// the song's facts), "ready", "error", "seeked", "wav".
// From the worklet: {type: "need", generation, frames}; to it: "reset"
// (a new stream or position: drop what you hold) and "frames".
import { createMelkora } from "./melkora.mjs";

const loading = createMelkora();
let m = null;
let stream = null;
let port = null;
let generation = 0;

// Tells the worklet to drop what it holds and ask for frames from here on.
function reset() {
  generation += 1;
  if (port) port.postMessage({ type: "reset", generation, position: stream ? stream.position : 0 });
}

function onWorklet(event) {
  const msg = event.data;
  if (msg.type !== "need" || msg.generation !== generation || !stream) return;
  const start = stream.position;
  const samples = stream.read(msg.frames);
  port.postMessage({ type: "frames", generation, start, asked: msg.frames, samples }, [samples.buffer]);
  if (stream.status !== 0) postMessage({ type: "error", status: stream.status, error: stream.error });
}

function open(msg) {
  if (stream) stream.free();
  stream = null;
  reset();
  const s = m.stream(msg.bytes, msg.settings, msg.name);
  if (s.status !== 0) {
    postMessage({ type: "error", status: s.status, error: s.error });
    return;
  }
  stream = s;
  postMessage({ type: "opened", info: s.info, frames: s.frames, rate: s.rate, name: msg.name });
  // Finding the level is a pass over the whole song: the page shows how far it is.
  let last = 0;
  const status = s.prepare((done, total) => {
    const now = Date.now();
    if (now - last >= 50) {
      last = now;
      postMessage({ type: "progress", done, total });
    }
    return false;
  });
  if (status !== 0) {
    postMessage({ type: "error", status, error: s.error });
    return;
  }
  if (msg.position) s.seek(msg.position);
  reset();
  // With tail "auto" the length is known only now.
  postMessage({ type: "ready", position: s.position, frames: s.frames, info: s.info });
}

onmessage = async (event) => {
  m = m ?? (await loading);
  const msg = event.data;
  switch (msg.type) {
    case "hello":
      postMessage({ type: "version", version: m.version });
      break;
    case "port":
      port = msg.port;
      port.onmessage = onWorklet;
      reset();
      break;
    case "open":
      open(msg);
      break;
    case "seek":
      if (stream) {
        stream.seek(msg.frame);
        reset();
        postMessage({ type: "seeked", position: stream.position });
      }
      break;
    case "wav": {
      const r = m.render(msg.bytes, msg.settings);
      if (r.status !== 0) postMessage({ type: "error", status: r.status, error: r.error });
      else {
        const data = m.wav(r);
        postMessage({ type: "wav", name: msg.name, data }, [data.buffer]);
      }
      break;
    }
  }
};
