// The dashboard page in headless Chromium against the real server binary.
//
// Usage: node dashboard.test.js SERVER_BINARY [SCREENSHOT_DIR]
// (or KELLOMA_SERVER / KELLOMA_SCREENSHOTS in the environment).
"use strict";

const { test, before, after, describe } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const SERVER = process.argv[2] || process.env.KELLOMA_SERVER;
const SHOTS = process.argv[3] || process.env.KELLOMA_SCREENSHOTS ||
  path.join(os.tmpdir(), "kelloma-dashboard-screenshots");
const CHROMIUM = process.env.KELLOMA_CHROMIUM || "/usr/bin/chromium";
const CHROME_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

if (!SERVER) {
  console.error("usage: node dashboard.test.js SERVER_BINARY [SCREENSHOT_DIR]");
  process.exit(2);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kelloma-page-"));
const home = path.join(tmp, "home");
const library = path.join(tmp, "library");
let port = 0;
let base = "";
let serverProc = null;
let browser = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    });
    srv.on("error", reject);
  });
}

async function waitForServer(deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    try {
      const r = await fetch(base + "/api/admin/status");
      // The name in the configuration written below shows that this is our server, not another
      // that took the port first.
      if (r.ok && (await r.json()).hostName === "Den PC") return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("server did not answer on " + base);
}

// A page in a context of its own (its own storage and language) of the one browser.
async function newPage(locale) {
  const ctx = await browser.newContext({ locale, viewport: { width: 1280, height: 900 } });
  return ctx.newPage();
}

async function realStatus() {
  const r = await fetch(base + "/api/admin/status");
  return r.json();
}

// Serves a fixed status to the page instead of the server's; the page's actions still reach the
// server. Returns a setter for the next status.
async function mockStatus(page, status) {
  let current = status;
  await page.route("**/api/admin/status", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(current) }));
  return (next) => { current = next; };
}

// Runs the page's own poll now rather than waiting 2.5 seconds for it.
async function poll(page) {
  await page.evaluate(() => refresh());
}

function subtitlesFixture() {
  return {
    whisperReady: true, whisperBinPath: "/opt/whisper-cli", modelReady: false, modelPath: "",
    vadReady: true, llamaReady: false, llamaModelReady: false,
    config: {
      asrEngine: "openai_http", whisperBin: "", whisperModel: "ggml-large-v3-q5_0.bin",
      vadModel: "ggml-silero-v6.2.0.bin", sourceLang: "en", asrApiUrl: "https://asr.example/v1",
      hasAsrApiKey: true, asrApiModel: "whisper-1", translateEnabled: true, translateMode: "openai_http",
      llamaBin: "", llamaModel: "Qwen3-8B-Q4_K_M.gguf", translateUrl: "http://127.0.0.1:1234/v1",
      hasTranslateKey: false, translateModel: "qwen3-8b", targetLang: "zh-CN",
      autoPregen: true, pauseOnFullscreen: true,
    },
    job: { running: false, partIndex: 0, progress: 0, chunkDone: 0, chunkTotal: 0 },
    pregen: {
      running: true, paused: true, pauseReason: "fullscreen", autoEnabled: true, totalParts: 40,
      cachedParts: 12, queuedCount: 3, doneCount: 4, failedCount: 1, currentFile: "Ocean.mp4", currentPct: 50,
    },
    download: { running: false, progress: 0, doneMb: 0, totalMb: 0 },
    assets: [
      { id: "whisper_cpu", category: "asr_engine", name: "whisper.cpp CPU x64", sizeHint: "9 MB", license: "MIT", installed: true },
      { id: "silero_vad", category: "vad", name: "Silero VAD v6.2.0", sizeHint: "0.9 MB", license: "MIT", installed: false },
    ],
  };
}

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  fs.mkdirSync(path.join(library, "Movies", "Saga"), { recursive: true });
  fs.writeFileSync(path.join(library, "Movies", "a.mp4"), "x");
  fs.writeFileSync(path.join(library, "Movies", "Saga", "b.mkv"), "x");
  fs.mkdirSync(path.join(library, "Extra"), { recursive: true });
  const dataDir = path.join(home, ".local", "share", "kelloma");
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
    hostName: "Den PC",
    roots: [{ id: "movies", label: "Movies", dir: path.join(library, "Movies") }],
  }));
  port = await freePort();
  base = "http://127.0.0.1:" + port;
  serverProc = spawn(SERVER, ["--no-tray", "--addr=127.0.0.1:" + port], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), DISPLAY: "", BROWSER: "true" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  serverProc.stderr.on("data", () => {});
  const launching = chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROME_ARGS })
    .then((b) => { browser = b; });
  await Promise.all([launching, waitForServer(15000)]);
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (serverProc) serverProc.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe("dashboard", () => {
  test("language follows the browser, then the stored choice", async () => {
    const page = await newPage("zh-CN");
    await page.goto(base + "/");
    await page.waitForFunction(() => document.getElementById("lanUrl").textContent !== "");
    assert.equal(await page.title(), "Kelloma Server");
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    assert.equal(await page.textContent("#foldersCard h2"), "媒体目录");
    assert.match(await page.textContent("#statusPill"), new RegExp("运行中 · :" + port));
    await page.screenshot({ path: path.join(SHOTS, "dashboard-zh-1280.png"), fullPage: true });

    await page.click("#langEn");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    await page.reload();
    await page.waitForFunction(() => document.getElementById("lanUrl").textContent !== "");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.textContent("#foldersCard h2"), "Media Folders");
    assert.equal(await page.textContent("#langEn.on"), "EN");
    await page.screenshot({ path: path.join(SHOTS, "dashboard-en-1280.png"), fullPage: true });
    await page.setViewportSize({ width: 420, height: 900 });
    await page.screenshot({ path: path.join(SHOTS, "dashboard-en-420.png"), fullPage: true });

    const english = await newPage("en-US");
    await english.goto(base + "/");
    assert.equal(await english.getAttribute("html", "lang"), "en");
  });

  test("both dictionaries carry the same 90 keys", async () => {
    const page = await newPage("en-US");
    await page.goto(base + "/");
    const keys = await page.evaluate(() => [Object.keys(I18N.zh), Object.keys(I18N.en)]);
    assert.equal(keys[0].length, 90);
    assert.deepEqual(keys[1], keys[0]);
  });

  test("headset times, loopback URL, log order and the paused-for-fullscreen badge", async () => {
    const page = await newPage("en-US");
    const status = await realStatus();
    status.lanUrls = [];
    status.client = { ip: "192.168.1.50", seenAgoSec: 3, connected: true };
    status.logs = [{ time: "09:00:01", msg: "first" }, { time: "09:00:02", msg: "second" },
      { time: "09:00:03", msg: "third <b>" }];
    status.subtitles = subtitlesFixture();
    const setStatus = await mockStatus(page, status);
    await page.goto(base + "/");
    await page.waitForFunction(() => document.getElementById("clientSub").textContent !== "");

    assert.equal(await page.textContent("#clientMain"), "Connected");
    assert.equal(await page.textContent("#clientSub"), "192.168.1.50 · just now");
    assert.equal(await page.textContent("#lanUrl"), "http://127.0.0.1:" + port);
    const logs = await page.$$eval("#logList .log span", (els) => els.map((e) => e.textContent));
    assert.deepEqual(logs, ["third <b>", "second", "first"]);

    assert.equal(await page.textContent("#pregenState"), "Paused (Fullscreen Game)");
    assert.equal(await page.isVisible("#pregenPauseBtn"), true);
    assert.equal(await page.isVisible("#pregenResumeBtn"), false);
    assert.equal(await page.isVisible("#pregenCancelBtn"), true);
    assert.equal(await page.isVisible("#pregenStartBtn"), false);
    assert.equal(await page.textContent("#pregenCount"), "5 / 9");
    await page.screenshot({ path: path.join(SHOTS, "dashboard-en-subtitles.png"), fullPage: true });

    setStatus({ ...status, client: { ip: "192.168.1.50", seenAgoSec: 95, connected: false } });
    await poll(page);
    assert.equal(await page.textContent("#clientMain"), "Recently connected");
    assert.equal(await page.textContent("#clientSub"), "192.168.1.50 · 2 min ago");

    const userPaused = subtitlesFixture();
    userPaused.pregen.pauseReason = "user";
    setStatus({ ...status, subtitles: userPaused });
    await poll(page);
    assert.equal(await page.textContent("#pregenState"), "Paused");
    assert.equal(await page.isVisible("#pregenPauseBtn"), false);
    assert.equal(await page.isVisible("#pregenResumeBtn"), true);
  });

  test("an engine row without a package for this system says why and what is used instead", async () => {
    const page = await newPage("en-US");
    await page.goto(base + "/");
    await page.waitForSelector('#assetGrid [data-asset="silero_vad"]');
    const status = await realStatus();
    const rows = Object.fromEntries(status.subtitles.assets.map((a) => [a.id, a]));
    const card = (id) => '#assetGrid [data-asset="' + id + '"]';
    assert.equal(await page.isVisible(card("silero_vad") + " [data-download]"), true);
    if (rows.whisper_cpu.available === false) {
      assert.equal(await page.isVisible(card("whisper_cpu") + " [data-download]"), false);
      assert.equal(await page.textContent(card("whisper_cpu") + " .badge"), "Not for this system");
      const why = await page.textContent(card("whisper_cpu") + " .why");
      assert.match(why, /whisper-cli/);
      assert.match(why, /whisperBin/);
      assert.match(await page.textContent(card("llama_vulkan") + " .why"), /llama-server.*llamaBin/);
    }
  });

  test("typing survives the next poll", async () => {
    const page = await newPage("en-US");
    const status = await realStatus();
    status.subtitles = subtitlesFixture();
    const setStatus = await mockStatus(page, status);
    await page.goto(base + "/");
    await page.waitForFunction(() => document.getElementById("translateUrl").value !== "");
    assert.equal(await page.inputValue("#asrApiUrl"), "https://asr.example/v1");
    assert.equal(await page.inputValue("#sourceLang"), "en");

    await page.fill("#translateUrl", "http://typed.example/v1");
    await page.selectOption("#targetLang", "ja");
    await page.fill("#hostNameInput", "Typing A New Na");
    await page.focus("#hostNameInput");
    const changed = JSON.parse(JSON.stringify(status));
    changed.hostName = "Server Side Name";
    changed.subtitles.config.translateUrl = "http://server.example/v1";
    setStatus(changed);
    await poll(page);
    assert.equal(await page.inputValue("#translateUrl"), "http://typed.example/v1");
    assert.equal(await page.inputValue("#targetLang"), "ja");
    assert.equal(await page.inputValue("#hostNameInput"), "Typing A New Na");

    // Without the focus the field follows the server again.
    await page.focus("#translateUrl");
    await poll(page);
    assert.equal(await page.inputValue("#hostNameInput"), "Server Side Name");
  });

  test("adding and removing a folder through the manual form", async () => {
    const page = await newPage("en-US");
    await page.goto(base + "/");
    await page.waitForSelector("#rootList .item");
    await page.click("#addFolderBtn");
    // No folder picker on this machine: the manual form opens with the directory focused.
    await page.waitForSelector("#folderForm:not(.hidden)");
    assert.equal(await page.evaluate(() => document.activeElement.id), "dirInput");

    const extra = path.join(library, "Extra");
    await page.fill("#dirInput", "  " + extra + "  ");
    await page.fill("#labelInput", "Extra Stuff");
    await page.click("#folderAddBtn");
    await page.waitForSelector('#rootList .item[data-root="extra_stuff"]');
    assert.equal(await page.textContent("#toast"), "Added");
    assert.equal(await page.isVisible("#folderForm"), false);
    assert.equal(await page.inputValue("#dirInput"), "");
    const st = await realStatus();
    assert.deepEqual(st.roots.map((r) => r.dir), [path.join(library, "Movies"), extra]);

    await page.click('#rootList .item[data-root="extra_stuff"] button.danger');
    await page.waitForSelector('#rootList .item[data-root="extra_stuff"]', { state: "detached" });
    assert.equal(await page.textContent("#toast"), "-Extra Stuff");
    assert.equal((await realStatus()).roots.length, 1);
  });

  test("a failed action shows the server's text", async () => {
    const page = await newPage("zh-CN");
    await page.goto(base + "/");
    await page.waitForSelector("#rootList .item");
    const missing = path.join(library, "does-not-exist");
    const direct = await fetch(base + "/api/admin/roots", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ dir: missing, label: "" }),
    });
    assert.equal(direct.status, 400);
    const message = (await direct.text()).trim();
    assert.ok(message.length > 0);

    await page.click("#addFolderBtn");
    await page.waitForSelector("#folderForm:not(.hidden)");
    await page.fill("#dirInput", missing);
    await page.click("#folderAddBtn");
    await page.waitForFunction((m) => document.getElementById("toast").textContent === m, message);
    assert.equal(await page.isVisible("#folderForm"), true);

    await page.click("#addNetBtn");
    await page.selectOption("#netKind", "emby");
    assert.equal(await page.isVisible("#netShare"), false);
    assert.equal(await page.isVisible("#netKey"), true);
    await page.fill("#netHost", "http://192.168.1.9:8096");
    await page.fill("#netKey", " key-123 ");
    await page.click("#netAddBtn");
    await page.waitForSelector("#netList .item");
    assert.match(await page.textContent("#netList .item"), /EMBY/);
    const sources = await (await fetch(base + "/api/network-sources")).json();
    assert.equal(sources.sources[0].apiKey, "key-123");
  });
});
