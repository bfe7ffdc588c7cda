// melkora.mjs in Node.js against the native command line: render's samples
// and wav's bytes equal the native WAV, info equals --info --json, a stream
// read in random blocks and after random seeks gives the same frames, and
// refused songs and settings give a status and a reason while the module
// stays usable.
//
// Usage: node node_test.mjs WEB_FOLDER MELKORA_BINARY SOURCE_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [webFolder, melkora, source] = process.argv.slice(2);
const { createMelkora, wav } = await import(pathToFileURL(join(webFolder, "melkora.mjs")));
const m = await createMelkora();
const work = mkdtempSync(join(tmpdir(), "melkora-web-"));
let failures = 0;

// The native command line's options for the settings.
const options = (settings) => Object.entries(settings).flatMap(([k, v]) => [`--${k}`, String(v)]);

function nativeWav(song, settings) {
  const out = join(work, "native.wav");
  execFileSync(melkora, ["--no-preview", "-o", out, ...options(settings), song], { stdio: "ignore" });
  return readFileSync(out);
}

function check(name, fn) {
  try {
    fn();
    console.log(`ok: ${name}`);
  } catch (e) {
    failures += 1;
    console.log(`FAIL: ${name}\n${e.stack}`);
  }
}

// A small deterministic random generator, so a failure repeats.
function random(seed) {
  let x = seed >>> 0;
  return (n) => {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    return x % n;
  };
}

const openmsx = "/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid";
const cases = [
  ["examples/demo.mid", { rate: 22050 }],
  ["examples/demo.mid", { "force-nes": 0, rate: 22050, mute: "10", tail: "auto" }],
  ["examples/demo.ray", { rate: 22050 }],
  ["tests/fixtures/fm_song.mid", { synth: "fm", rate: 44100, gain: -3 }],
  ["tests/fixtures/ray_song.ray", { rate: 32000, solo: "1,2", normalize: "off" }],
];
if (existsSync(openmsx)) cases.push([openmsx, { "force-nes": 0, rate: 22050 }]);
else console.log("note: openttd-openmsx is not installed; 5432gone_redfarn left out");

check("version", () => assert.equal(m.version, execFileSync(melkora, ["--version"]).toString().match(/\d+\.\d+\.\d+/)[0]));

for (const [song, settings] of cases) {
  const path = song.startsWith("/") ? song : join(source, song);
  const bytes = new Uint8Array(readFileSync(path));
  const label = `${song} ${JSON.stringify(settings)}`;
  const expected = nativeWav(path, settings);
  const samples = new Int16Array(expected.buffer.slice(expected.byteOffset + 44, expected.byteOffset + expected.length));

  check(`render and wav: ${label}`, () => {
    const r = m.render(bytes, settings);
    assert.equal(r.status, 0, r.error);
    assert.equal(r.frames, samples.length / 2);
    assert.equal(r.rate, expected.readUInt32LE(24));
    assert.ok(Buffer.from(wav(r)).equals(expected), "wav() differs from the native WAV");
    assert.ok(Buffer.from(m.wav(r)).equals(expected));
  });

  check(`info: ${label}`, () => {
    const native = JSON.parse(execFileSync(melkora, ["--info", "--json", ...options(settings), path]).toString())[0];
    assert.deepEqual(m.info(bytes, settings, path), native);
  });

  check(`stream: ${label}`, () => {
    const rnd = random(samples.length);
    const s = m.stream(bytes, settings, path);
    assert.equal(s.status, 0, s.error);
    // With tail "auto" the counted frames until the end is known.
    assert.ok(s.frames >= samples.length / 2);
    const frames = samples.length / 2;
    // Random blocks from the start to the end, the first read finding the level.
    const got = new Int16Array(samples.length);
    let at = 0;
    for (;;) {
      const block = s.read(1 + rnd(rnd(4) === 0 ? 40000 : 3000));
      if (block.length === 0) break;
      got.set(block, at * 2);
      at += block.length / 2;
    }
    assert.equal(at, frames);
    assert.equal(s.position, frames);
    assert.equal(s.frames, frames);
    assert.ok(Buffer.from(got.buffer).equals(Buffer.from(samples.buffer)), "streamed frames differ");
    // Random seeks, backwards and forwards, and one past the end.
    for (let k = 0; k < 12; ++k) {
      const frame = rnd(frames + 1);
      assert.equal(s.seek(frame), 0, s.error);
      assert.equal(s.position, frame);
      const block = s.read(1 + rnd(5000));
      const want = samples.subarray(frame * 2, Math.min(samples.length, frame * 2 + block.length));
      assert.equal(block.length, Math.min(want.length, block.length));
      assert.ok(Buffer.from(block.buffer).equals(Buffer.from(want.slice().buffer)), `frames after a seek to ${frame} differ`);
    }
    assert.equal(s.seek(frames + 1000), 0);
    assert.equal(s.position, frames);
    assert.equal(s.read(100).length, 0);
    // Read to the end, the stream knows what --info --json tells of the render.
    assert.deepEqual(s.info, m.info(bytes, settings, path));
    s.free();
  });
}

check("refused songs and settings give a status and a reason; the module goes on", () => {
  const text = new TextEncoder().encode("not a song\n");
  const r = m.render(text, {});
  assert.ok(r.status < 0 || r.status > 0);
  assert.match(r.error, /neither a Standard MIDI File/);
  assert.equal(r.samples.length, 0);
  const s = m.stream(text, {}, "text.txt");
  assert.notEqual(s.status, 0);
  assert.match(s.error, /text\.txt: neither/);
  assert.equal(s.read(100).length, 0);
  const info = m.info(text, {}, "text.txt");
  assert.equal(info.path, "text.txt");
  assert.match(info.error, /neither a Standard MIDI File/);
  for (const [settings, why] of [[{ rate: "fast" }, /^rate: /], [{ synth: "organ" }, /^synth: /], [{ colour: "blue" }, /^colour: /],
                                  [{ mute: "17" }, /^mute: /]]) {
    const bad = m.render(readFileSync(join(source, "examples/demo.mid")), settings);
    assert.notEqual(bad.status, 0);
    assert.match(bad.error, why);
    assert.notEqual(m.stream(new Uint8Array(0), settings).status, 0);
  }
  assert.notEqual(m.render("not bytes", {}).status, 0);
  // A progress callback that cancels, and one that throws: the stream says so (-9:
  // MELKORA_ERROR_CANCELLED), and the module goes on.
  const song = new Uint8Array(readFileSync(join(source, "examples/demo.mid")));
  const cancelled = m.stream(song, {});
  assert.equal(cancelled.prepare(() => true), -9);
  assert.equal(m.strerror(-9), cancelled.error.replace(/^.*: /, ""));
  cancelled.free();
  const throwing = m.stream(song, {});
  assert.throws(() => throwing.prepare(() => { throw new Error("from the callback"); }), /from the callback/);
  assert.equal(throwing.status, -9);
  throwing.free();
  // Still usable: a good song renders as before.
  const good = m.render(new Uint8Array(readFileSync(join(source, "examples/demo.ray"))), { rate: 22050 });
  assert.equal(good.status, 0, good.error);
  assert.ok(Buffer.from(m.wav(good)).equals(nativeWav(join(source, "examples/demo.ray"), { rate: 22050 })));
});

check("npm pack of the web folder: the packed module loads its .wasm and renders the same", () => {
  const tarball = execFileSync("npm", ["pack", "--silent", "--pack-destination", work], { cwd: webFolder }).toString().trim();
  execFileSync("tar", ["-xzf", join(work, tarball), "-C", work]);
  const packed = join(work, "package", "melkora.mjs");
  const code = `import { createMelkora } from ${JSON.stringify(pathToFileURL(packed).href)};
    import { readFileSync } from "node:fs";
    const m = await createMelkora();
    const r = m.render(new Uint8Array(readFileSync(process.argv[1])), { rate: 22050 });
    process.stdout.write(Buffer.from(m.wav(r)));`;
  const song = join(source, "examples/demo.ray");
  const out = execFileSync(process.execPath, ["--input-type=module", "-e", code, song], { maxBuffer: 1 << 28 });
  assert.ok(out.equals(nativeWav(song, { rate: 22050 })));
});

rmSync(work, { recursive: true, force: true });
console.log(failures === 0 ? "node test: all passed" : `node test: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
