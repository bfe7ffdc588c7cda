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

// Statuses of api/melkora.h that this module gives itself.
const ERROR_ARGUMENT = -1;   // MELKORA_ERROR_ARGUMENT
const ERROR_NO_MEMORY = -3;  // MELKORA_ERROR_NO_MEMORY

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
  // The library's English text of a status, e.g. "out of memory".
  const strerror = (status) => text(w._melkora_strerror(status));

  // Runs fn with a copy of the song's bytes, a settings object and a scratch
  // word in the module's memory; frees them whatever happens.
  function withSong(bytes, settings, fn) {
    if (!(bytes instanceof Uint8Array)) {
      if (bytes instanceof ArrayBuffer) bytes = new Uint8Array(bytes);
      else return { status: ERROR_ARGUMENT, error: "the song must be a Uint8Array" };
    }
    const data = w._malloc(Math.max(bytes.length, 1)) >>> 0;
    const s = w._melkora_settings_new() >>> 0;
    const word = w._malloc(8) >>> 0;
    try {
      if (data === 0 || s === 0 || word === 0) return { status: ERROR_NO_MEMORY, error: strerror(ERROR_NO_MEMORY) };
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
      if (json === 0) return { path: name, error: strerror(ERROR_NO_MEMORY), status: ERROR_NO_MEMORY };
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
      if (song === 0) return { status, error: strerror(status), samples: new Int16Array(0), rate: 0, frames: 0, console: "" };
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

  // A stream of the song's frames: read blocks of any size, seek. The bytes are copied.
  function stream(bytes, settings = {}, name = "song") {
    const made = withSong(bytes, settings, (data, size, s, word) => {
      const status = w._melkora_stream_open_named_memory(data, size, cstr(name), s, word);
      return new Stream(w, w.HEAPU32[word >>> 2], status, name);
    });
    // A setting refused before the stream was opened.
    return made instanceof Stream ? made : new Stream(w, 0, made.status, name, made.error);
  }

  return { version: text(w._melkora_version()), info, render, stream, wav, strerror };
}

// Frames pulled from a song; see melkora.d.ts. A stream that failed to open
// keeps its status and reason, reads nothing and needs no free().
class Stream {
  #w;
  #ptr;
  #buffer = 0;   // room for #room frames in the module's memory
  #room = 0;
  #name;
  constructor(w, ptr, status, name, error) {
    this.#w = w;
    this.#ptr = ptr;
    this.#name = name;
    this.status = ptr === 0 && status === 0 ? ERROR_NO_MEMORY : status;
    if (ptr === 0) this.error = error ?? this.#text(w._melkora_strerror(this.status));
    else this.error = status !== 0 ? this.#text(w._melkora_stream_error(ptr)) : "";
    this.rate = ptr !== 0 ? w._melkora_stream_rate(ptr) >>> 0 : 0;
    if (status !== 0) this.free();
  }
  #text(ptr) { return this.#w.UTF8ToString(ptr >>> 0); }
  #update() {
    this.status = this.#w._melkora_stream_status(this.#ptr);
    this.error = this.status !== 0 ? this.#text(this.#w._melkora_stream_error(this.#ptr)) : "";
    return this.status;
  }
  // The song's length: with tail "auto" the counted frames (an upper bound) until the end is known.
  get frames() { return this.#ptr !== 0 ? Number(this.#w._melkora_stream_frames(this.#ptr)) : 0; }
  get position() { return this.#ptr !== 0 ? Number(this.#w._melkora_stream_position(this.#ptr)) : 0; }
  // What --info --json prints: of the counting pass, and of the rendering pass once it is known.
  get info() {
    if (this.#ptr === 0) return { path: this.#name, error: this.error, status: this.status };
    const w = this.#w;
    const size = w.lengthBytesUTF8(this.#name) + 1;
    const name = w._malloc(size) >>> 0;
    w.stringToUTF8(this.#name, name, size);
    const json = w._melkora_web_stream_info(this.#ptr, name) >>> 0;
    w._free(name);
    if (json === 0) return { path: this.#name, error: this.#text(w._melkora_strerror(ERROR_NO_MEMORY)), status: ERROR_NO_MEMORY };
    const object = JSON.parse(this.#text(json));
    w._free(json);
    return object;
  }
  // Finds the level (with normalisation on); progress(done, total) is called
  // as it goes and may return true to cancel. Status.
  prepare(progress) {
    if (this.#ptr === 0) return this.status;
    // A callback that throws cancels the pass (so the library unwinds as it
    // should), and its exception is thrown here afterwards.
    let thrown = null;
    this.#w.onStreamProgress = progress
      ? (done, total) => {
          try {
            return progress(done, total) ? 1 : 0;
          } catch (e) {
            thrown = e;
            return 1;
          }
        }
      : null;
    try {
      this.#w._melkora_web_stream_prepare(this.#ptr);
    } finally {
      this.#w.onStreamProgress = null;
    }
    const status = this.#update();
    if (thrown) throw thrown;
    return status;
  }
  // Up to `frames` frames (interleaved left, right); fewer at the end, none after it or on a failure.
  read(frames) {
    frames = Math.max(0, Math.floor(frames));
    if (this.#ptr === 0 || frames === 0) return new Int16Array(0);
    const w = this.#w;
    if (frames > this.#room) {
      w._free(this.#buffer);
      this.#buffer = w._malloc(frames * 4) >>> 0;
      this.#room = this.#buffer !== 0 ? frames : 0;
      if (this.#buffer === 0) {
        this.status = ERROR_NO_MEMORY;
        this.error = this.#text(w._melkora_strerror(ERROR_NO_MEMORY));
        return new Int16Array(0);
      }
    }
    const made = Number(w._melkora_stream_read(this.#ptr, this.#buffer, BigInt(frames)));
    this.#update();
    return w.HEAP16.slice(this.#buffer >>> 1, (this.#buffer >>> 1) + 2 * made);
  }
  // To frame `frame` (past the end: the end). Status.
  seek(frame) {
    if (this.#ptr === 0) return this.status;
    this.#w._melkora_stream_seek(this.#ptr, BigInt(Math.max(0, Math.floor(frame))));
    return this.#update();
  }
  free() {
    if (this.#ptr === 0) return;
    this.#w._free(this.#buffer);
    this.#w._melkora_stream_free(this.#ptr);
    this.#ptr = 0;
    this.#buffer = 0;
    this.#room = 0;
  }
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
