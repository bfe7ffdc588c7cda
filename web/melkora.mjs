// melkora for JavaScript: renders a Standard MIDI File or a RAY file to 16-bit
// stereo samples, exactly as the melkora command line does, in Node.js 18 or
// later and in browsers. The library runs in WebAssembly (melkora.wasm beside
// this module) on the calling thread: in a page, call it from a Web Worker.
//
//   const m = await createMelkora();
//   const r = m.render(bytes, {synth: "fm", rate: 22050});
//   if (r.status !== 0) console.log(r.error);
//
// Failures never throw: every result carries the library's status (0 for
// success, a negative number otherwise) and an English reason.
import createMelkoraWasm from "./melkora-wasm.mjs";

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
const isNode = typeof process === "object" && typeof process.versions === "object" && !!process.versions.node;

// The .wasm's bytes: given, read from the file beside this module (Node.js),
// or fetched from the URL beside it (browsers).
async function wasmBytes(options) {
  if (options.wasmBinary) return options.wasmBinary;
  const url = options.wasmUrl ? new URL(options.wasmUrl, import.meta.url) : new URL("melkora.wasm", import.meta.url);
  if (isNode && url.protocol === "file:") {
    const { readFile } = await import("node:fs/promises");
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`melkora: cannot load ${url}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

// A setting's value as the text the command line would be given after its option.
function settingText(value) {
  if (typeof value === "boolean") return value ? "on" : "off";
  if (Array.isArray(value)) return value.join(",");
  return String(value);
}

// Loads the WebAssembly module. options: {wasmBinary} (its bytes) or
// {wasmUrl} (where to find it, relative to this module).
export async function createMelkora(options = {}) {
  const binary = await wasmBytes(options);
  const w = await createMelkoraWasm({
    // The .wasm is instantiated here, so the glue never looks for it itself.
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(binary, imports).then((r) => receive(r.instance, r.module));
      return {};
    },
    print() {},
    printErr() {},
  });
  const text = (ptr) => w.UTF8ToString(ptr >>> 0);

  // Runs fn with a copy of the song's bytes, a settings object and a scratch
  // word in the module's memory; frees them whatever happens.
  function withSong(bytes, settings, fn) {
    if (!(bytes instanceof Uint8Array)) {
      if (bytes instanceof ArrayBuffer) bytes = new Uint8Array(bytes);
      else return { status: -1, error: "the song must be a Uint8Array" };
    }
    const data = w._malloc(Math.max(bytes.length, 1)) >>> 0;
    const s = w._melkora_settings_new() >>> 0;
    const word = w._malloc(8) >>> 0;
    try {
      if (data === 0 || s === 0 || word === 0) return { status: -3, error: "out of memory" };
      w.HEAPU8.set(bytes, data);
      // No threads in WebAssembly without shared memory: the work runs on this one.
      w._melkora_settings_set(s, cstr("threads"), cstr("1"));
      for (const [name, value] of Object.entries(settings ?? {})) {
        if (value === undefined || value === null) continue;
        const status = w._melkora_settings_set(s, cstr(name), cstr(settingText(value)));
        if (status !== 0) return { status, error: `${name}: ${text(w._melkora_settings_error(s))}` };
      }
      return fn(data, bytes.length, s, word);
    } finally {
      freeStrings();
      w._free(word);
      w._melkora_settings_free(s);
      w._free(data);
    }
  }

  // C strings for one call, freed together afterwards.
  let strings = [];
  function cstr(str) {
    const size = w.lengthBytesUTF8(str) + 1;
    const ptr = w._malloc(size) >>> 0;
    w.stringToUTF8(str, ptr, size);
    strings.push(ptr);
    return ptr;
  }
  function freeStrings() {
    for (const ptr of strings) w._free(ptr);
    strings = [];
  }

  // melkora --info --json's object for the song; name stands for its path.
  function info(bytes, settings = {}, name = "song") {
    return withSong(bytes, settings, (data, size, s, word) => {
      const json = w._melkora_web_info(data, size, cstr(name), s, word) >>> 0;
      const status = w.HEAP32[word >>> 2];
      if (json === 0) return { path: name, error: "out of memory", status };
      const object = JSON.parse(text(json));
      w._free(json);
      if (status !== 0) object.status = status;
      return object;
    });
  }

  // The whole song into memory: {status, error, samples, rate, frames, console}.
  function render(bytes, settings = {}) {
    return withSong(bytes, settings, (data, size, s, word) => {
      const status = w._melkora_render_memory(data, size, s, word);
      const song = w.HEAPU32[word >>> 2];
      if (song === 0) return { status, error: "out of memory", samples: new Int16Array(0), rate: 0, frames: 0, console: "" };
      try {
        const frames = Number(w._melkora_song_frames(song));
        const ptr = w._melkora_song_samples(song) >>> 0;
        const samples = status === 0 && frames > 0 ? w.HEAP16.slice(ptr >>> 1, (ptr >>> 1) + 2 * frames) : new Int16Array(0);
        return {
          status,
          error: text(w._melkora_song_error(song)),
          samples,
          rate: w._melkora_song_rate(song) >>> 0,
          frames: status === 0 ? frames : 0,
          console: text(w._melkora_song_console(song)),
        };
      } finally {
        w._melkora_song_free(song);
      }
    });
  }

  return { version: text(w._melkora_version()), info, render, wav };
}

// The WAV file the command line writes for a render: a 44-byte header, then
// the samples (little-endian).
export function wav(result) {
  const samples = result.samples;
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const tag = (at, s) => { for (let i = 0; i < 4; ++i) bytes[at + i] = s.charCodeAt(i); };
  const data = samples.length * 2;
  tag(0, "RIFF");
  view.setUint32(4, (data + 36) >>> 0, true);
  tag(8, "WAVE");
  tag(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 2, true);
  view.setUint32(24, result.rate, true);
  view.setUint32(28, (result.rate * 4) >>> 0, true);
  view.setUint16(32, 4, true);
  view.setUint16(34, 16, true);
  tag(36, "data");
  view.setUint32(40, data >>> 0, true);
  if (littleEndian) bytes.set(new Uint8Array(samples.buffer, samples.byteOffset, data), 44);
  else for (let i = 0; i < samples.length; ++i) view.setInt16(44 + 2 * i, samples[i], true);
  return bytes;
}

export default createMelkora;
