// The player page in headless Chromium (puppeteer-core), served by
// tools/serve-web.sh: an FM song and a RAY song play (the worklet pulls
// frames, so the position advances), pause holds the position, a seek moves
// it, a muted channel reaches the render, and "Download WAV" gives the native
// command line's bytes for the same settings; a text file shows its reason
// and the next song still plays.
//
// Usage: node browser_test.mjs WEB_FOLDER MELKORA_BINARY SOURCE_DIR [CHROMIUM]
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import puppeteer from "puppeteer-core";

const [webFolder, melkora, source, chromium = "/usr/bin/chromium"] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "melkora-browser-"));
const downloads = join(work, "downloads");
const timeout = 60000;

// The static server on a port of its own.
const server = spawn(join(source, "tools/serve-web.sh"), ["0", webFolder], {
  env: { ...process.env, PYTHONUNBUFFERED: "1" },
  stdio: ["ignore", "pipe", "pipe"],
});
const url = await new Promise((resolve, reject) => {
  let seen = "";
  const look = (chunk) => {
    seen += chunk;
    const found = seen.match(/port (\d+)/);
    if (found) resolve(`http://127.0.0.1:${found[1]}/`);
  };
  server.stdout.on("data", look);
  server.stderr.on("data", look);
  server.on("exit", (code) => reject(new Error(`the server ended (${code}): ${seen}`)));
  setTimeout(() => reject(new Error(`no server port: ${seen}`)), 20000);
});

const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: false,   // --headless is in the arguments, as given
  args,
  userDataDir: join(work, "profile"),
  protocolTimeout: 120000,
});
const page = await browser.newPage();
const problems = [];
page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
page.on("console", (msg) => { if (msg.type() === "error") problems.push(`console: ${msg.text()}`); });
page.on("response", (r) => { if (r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`); });
const client = await page.createCDPSession();
await client.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });

const position = () => page.$eval("#time", (el) => Number(el.dataset.position));
const state = (want) => page.waitForFunction((w) => document.body.dataset.state === w, { timeout }, want);
async function load(path) {
  await (await page.$("#file")).uploadFile(path);
}
async function waitPosition(test, what) {
  const start = Date.now();
  for (;;) {
    const p = await position();
    if (test(p)) return p;
    if (Date.now() - start > timeout) throw new Error(`${what}: the position stays at ${p}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
async function download(song, settings, unlike) {
  rmSync(downloads, { recursive: true, force: true });
  await page.click("#download");
  const name = `${basename(song)}.wav`;
  const file = join(downloads, name);
  const start = Date.now();
  while (!(existsSync(file) && readdirSync(downloads).every((f) => !f.endsWith(".crdownload")))) {
    if (Date.now() - start > timeout) throw new Error(`no download of ${name}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const native = join(work, "native.wav");
  const options = Object.entries(settings).flatMap(([k, v]) => [`--${k}`, String(v)]);
  execFileSync(melkora, ["--no-preview", "-o", native, ...options, song], { stdio: "ignore" });
  assert.ok(readFileSync(file).equals(readFileSync(native)), `the downloaded ${name} differs from the native WAV`);
  // The settings reached the render: without the one setting the bytes differ.
  if (unlike) {
    const plain = Object.entries(settings).filter(([k]) => k !== unlike).flatMap(([k, v]) => [`--${k}`, String(v)]);
    execFileSync(melkora, ["--no-preview", "-o", native, ...plain, song], { stdio: "ignore" });
    assert.ok(!readFileSync(file).equals(readFileSync(native)), `${unlike} made no difference`);
  }
}
// Plays until the position has moved on by a tenth of a second of frames, then pauses.
async function playSome(rate) {
  const from = await position();
  await page.click("#play");
  await waitPosition((p) => p > from + rate / 10, "playing");
  await page.click("#play");
  // The worklet has seen the pause when it says so.
  await page.waitForFunction(() => document.getElementById("time").dataset.playing === "false", { timeout });
}

let failures = 0;
async function step(name, fn) {
  try {
    await fn();
    console.log(`ok: ${name}`);
  } catch (e) {
    failures += 1;
    console.log(`FAIL: ${name}\n${e.stack}`);
  }
}

const openmsx = "/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid";
const fmSong = existsSync(openmsx) ? openmsx : join(source, "tests/fixtures/fm_song.mid");
const raySong = join(source, "examples/demo.ray");
const rate = 22050;

try {
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.getElementById("version").textContent !== "", { timeout });
  await page.select("[data-setting=synth]", "fm");
  await page.select("[data-setting=rate]", String(rate));

  await step(`FM song (${basename(fmSong)}): plays, pauses, seeks`, async () => {
    await load(fmSong);
    await state("ready");
    const facts = await page.$eval("#facts", (el) => el.textContent);
    assert.match(facts, /FM/);
    await playSome(rate);
    // Paused: the position holds.
    const held = await position();
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(await position(), held, "the position moved while paused");
    // A seek to the middle, then playing from there.
    const frames = await page.$eval("#seek", (el) => Number(el.max));
    const middle = Math.floor(frames / 2);
    await page.$eval("#seek", (el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event("change"));
    }, middle);
    await waitPosition((p) => p === middle, "seeking");
    await playSome(rate);
    assert.ok((await position()) > middle);
  });

  await step("a muted channel reaches the render; Download WAV gives the native bytes", async () => {
    await page.click("[data-mute='1']");
    await state("ready");
    await playSome(rate);
    await download(fmSong, { synth: "fm", rate, tail: "auto", normalize: "on", gain: 0, mute: 1 }, "mute");
    await page.click("[data-mute='1']");
    await state("ready");
  });

  await step("RAY song: plays, Download WAV gives the native bytes", async () => {
    await load(raySong);
    await state("ready");
    assert.match(await page.$eval("#facts", (el) => el.textContent), /RAY/);
    await playSome(rate);
    await download(raySong, { synth: "fm", rate, tail: "auto", normalize: "on", gain: 0 });
  });

  await step("a text file shows its reason; the next song still plays", async () => {
    const text = join(work, "notes.txt");
    writeFileSync(text, "This is not a song.\n");
    await load(text);
    await state("error");
    assert.match(await page.$eval("#error", (el) => el.textContent), /neither a Standard MIDI File/);
    await load(join(source, "examples/demo.mid"));
    await state("ready");
    assert.equal(await page.$eval("#error", (el) => el.textContent), "");
    await playSome(rate);
  });

  await step("no errors on the page", async () => assert.deepEqual(problems, []));
  if (process.env.MELKORA_WEB_SCREENSHOT) await page.screenshot({ path: process.env.MELKORA_WEB_SCREENSHOT, fullPage: true });
} finally {
  await browser.close();
  server.kill();
  rmSync(work, { recursive: true, force: true });
}
console.log(failures === 0 ? "browser test: all passed" : `browser test: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
