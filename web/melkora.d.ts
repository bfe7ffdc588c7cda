// Types of melkora.mjs: melkora's renderer in WebAssembly, for Node.js 18+ and browsers.

/** The library's named settings: the command line's long options without their dashes.
 * Values are given as the command line takes them; numbers, booleans (on/off) and
 * arrays of channels (mute, solo) are turned into that text. */
export interface Settings {
  /** "nes", "fm" or "auto" (the default) */
  synth?: "nes" | "fm" | "auto";
  /** the polyphony above which FM plays: 0-255 */
  "force-nes"?: number | string;
  /** the sample rate in Hz */
  rate?: number | string;
  "pulse-voices"?: number | string;
  "noise-voices"?: number | string;
  /** a MIDI channel 1-16, or "none" */
  "triangle-channel"?: number | string;
  "drum-channel"?: number | string;
  /** seconds after the last event (0-3600), or "auto" */
  tail?: number | string;
  "fm-cache"?: boolean | "on" | "off";
  quiet?: boolean | "on" | "off";
  /** the console text's language: "ja" (the default) or "en" */
  messages?: "ja" | "en";
  /** scale the render to full level (on by default) */
  normalize?: boolean | "on" | "off";
  /** dB, -100 to 100, after normalisation */
  gain?: number | string;
  /** MIDI channels 1-16 left out of the mix, e.g. "1,10" or [1, 10] */
  mute?: string | number[];
  /** MIDI channels 1-16 kept in the mix (every other one is left out) */
  solo?: string | number[];
  [name: string]: string | number | boolean | number[] | undefined;
}

/** Peak voices at once, of each kind. */
export interface PeakVoices { pulse: number; triangle: number; noise: number; fm: number; ssg: number; }

/** What `melkora --info --json` prints for a song. */
export interface SongInfo {
  /** the name given for the song */
  path: string;
  format: "smf0" | "smf1" | "ray";
  tracks: number;
  /** the frames the render writes */
  frames: number;
  /** the frames the counting pass counted */
  counted_frames: number;
  seconds: number;
  rate: number;
  /** what the melodic channels get */
  synth: "nes" | "fm";
  /** of the rendering pass; null before it ran (a stream's info before it was prepared) */
  peak_voices: PeakVoices | null;
  counting_pass_peak_voices: PeakVoices;
  module_mode: "GM" | "GM2" | "XG" | "GS";
  title: string | null;
  copyright: string | null;
  texts: string[];
  markers: string[];
  lyrics: number;
  /** microseconds per quarter note of the first tempo */
  tempo: number | null;
  bpm: number | null;
  /** e.g. "3/4" */
  time_signature: string | null;
  /** e.g. "D major" */
  key_signature: string | null;
}

/** The info of a song that cannot be told about. */
export interface SongInfoError { path: string; error: string; status: number; }

export interface RenderResult {
  /** 0, or the library's (negative) status */
  status: number;
  /** an English line with the reason of a failure, "" on success */
  error: string;
  /** interleaved left, right: the data of the WAV the command line writes */
  samples: Int16Array;
  rate: number;
  frames: number;
  /** the passes' console text (Japanese unless messages is "en") */
  console: string;
}

export interface Stream {
  /** the status of the last call: 0, or negative */
  readonly status: number;
  readonly error: string;
  /** the song's length in frames: those render() gives */
  readonly frames: number;
  readonly rate: number;
  /** the frame that read() gives next */
  readonly position: number;
  /** what --info --json prints: of the counting pass (peak_voices null) until the level is
   * found or the end is read, then also of the rendering pass */
  readonly info: SongInfo | SongInfoError;
  /** Finds the level (with normalisation on; the first read or seek does it otherwise).
   * progress may return true to cancel. Returns the status. */
  prepare(progress?: (done: number, total: number) => boolean | void): number;
  /** Up to `frames` frames, interleaved left, right; fewer at the end, none after it or on a failure. */
  read(frames: number): Int16Array;
  /** To `frame` (past the end: the end). Returns the status. */
  seek(frame: number): number;
  /** Gives the stream's memory back; the stream reads nothing afterwards. */
  free(): void;
}

export interface Melkora {
  /** the library's version, e.g. "0.1.0" */
  readonly version: string;
  /** `melkora --info --json`'s object for the song; `name` stands for its path (default "song"). */
  info(bytes: Uint8Array, settings?: Settings, name?: string): SongInfo | SongInfoError;
  render(bytes: Uint8Array, settings?: Settings): RenderResult;
  /** A stream of the song's frames; a song or setting refused gives a stream with that status. */
  stream(bytes: Uint8Array, settings?: Settings, name?: string): Stream;
  /** The WAV file the command line writes for the render. */
  wav(result: { samples: Int16Array; rate: number }): Uint8Array;
  /** The library's English text of a status, e.g. "out of memory". */
  strerror(status: number): string;
}

export interface CreateOptions {
  /** the .wasm's bytes, instead of loading melkora.wasm beside the module */
  wasmBinary?: ArrayBuffer | Uint8Array;
  /** where the .wasm is, relative to the module */
  wasmUrl?: string | URL;
}

/** Loads the WebAssembly module (melkora.wasm beside this module). */
export function createMelkora(options?: CreateOptions): Promise<Melkora>;
/** The WAV file the command line writes for the render. */
export function wav(result: { samples: Int16Array; rate: number }): Uint8Array;
export default createMelkora;
