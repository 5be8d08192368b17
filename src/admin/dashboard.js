"use strict";
const I18N = {
  zh: {
    brandSub: "Quest VR 局域网媒体服务",
    running: "运行中",
    lanLabel: "局域网地址",
    copy: "复制",
    totalLabel: "媒体库",
    unitVideos: "个视频",
    clientLabel: "Quest 头显",
    waitingConn: "等待连接",
    connected: "已连接",
    recentConn: "最近连接",
    justNow: "刚刚",
    secAgo: "秒前",
    minAgo: "分钟前",
    clientHint: "在同一 Wi-Fi 下打开 Quest 端 Kelloma 即可自动连接",
    foldersTitle: "媒体目录",
    foldersDesc: "Quest 端会自动递归平铺所有目录的视频、合并分段影片，并过滤空文件夹",
    rescan: "重新扫描",
    addFolder: "添加目录",
    dirPh: "目录路径，例如 D:\\Videos",
    labelPh: "显示名称（可选）",
    add: "添加",
    cancel: "取消",
    openDir: "打开",
    remove: "移除",
    noFolders: "还没有媒体目录，点击「添加目录」开始",
    netTitle: "网络源",
    netDesc: "Quest 端会直接连接这些 SMB、WebDAV、Jellyfin 或 Emby 源",
    addNet: "添加网络源",
    noNetSources: "还没有网络源",
    videoBadge: "个视频",
    pathMissing: "路径不可访问",
    subsTitle: "AI 字幕",
    subsDesc: "用本地或云端语音识别为视频生成字幕，可选翻译",
    cancelJob: "取消任务",
    asrEngineLabel: "语音识别引擎",
    srcLangLabel: "视频默认语言",
    whisperModelLabel: "本地语音模型",
    asrUrlLabel: "语音识别服务地址",
    asrKeyLabel: "语音识别 API Key",
    trModeLabel: "翻译方式",
    targetLangLabel: "目标语言",
    trUrlLabel: "翻译服务地址",
    trModelLabel: "翻译模型",
    trKeyLabel: "翻译 API Key",
    saveSubCfg: "保存字幕设置",
    assetsTitle: "引擎与模型",
    assetsDesc: "一键下载本地识别、翻译引擎和模型",
    installed: "已安装",
    unavailable: "本系统不可用",
    unavailableEngine: "此安装包只适用于 Windows。请自行安装 {0}：放在可执行文件搜索路径中，或在字幕设置 {1}（config.json）中填写它的路径，服务器会使用它。",
    unavailableOther: "此组件没有适用于本系统的安装包。",
    download: "下载",
    downloading: "正在下载",
    pregenTitle: "后台预生成",
    pregenDesc: "电脑空闲时为整个媒体库提前生成字幕",
    pregenStart: "开始",
    pregenPause: "暂停",
    pregenResume: "继续",
    pregenCancel: "停止",
    pregenAllRoots: "全部目录",
    pregenCachedLabel: "已完成",
    pregenRunning: "生成中",
    pregenPausedUser: "已暂停",
    pregenPausedFs: "全屏游戏暂停中",
    pregenPausedFg: "Quest 优先中",
    autoPregenTitle: "自动预生成",
    autoPregenSub: "每 45 秒巡检媒体库，新下载完成的视频自动静默入队生成",
    fsPauseTitle: "全屏游戏时暂停",
    fsPauseSub: "检测到全屏游戏或演示时自动让出显卡",
    pregenStartedToast: "已开始预生成",
    pregenPausedToast: "已暂停预生成",
    pregenResumedToast: "已继续预生成",
    pregenCancelledToast: "已停止预生成",
    settingsTitle: "服务设置",
    settingsDesc: "名称会显示在 Quest 端的服务器列表中",
    hostNameTitle: "服务端名称",
    hostNameSub: "局域网发现时广播的名称",
    save: "保存",
    autoTitle: "开机自启",
    autoSub: "登录系统后自动在托盘中运行",
    logsTitle: "活动日志",
    logsDesc: "最近 60 条记录，最新的在最上面",
    noLogs: "暂无记录",
    copied: "已复制",
    saved: "已保存",
    rescanToast: "正在后台重新扫描媒体库...",
    pickToast: "请在弹出的窗口中选择目录",
    addedToast: "已添加",
    dlStarted: "已开始下载",
    jobCancelled: "已取消任务"
  },
  en: {
    brandSub: "LAN media server for Quest VR",
    running: "Running",
    lanLabel: "LAN Address",
    copy: "Copy",
    totalLabel: "Library",
    unitVideos: "videos",
    clientLabel: "Quest Headset",
    waitingConn: "Waiting for headset",
    connected: "Connected",
    recentConn: "Recently connected",
    justNow: "just now",
    secAgo: "s ago",
    minAgo: "min ago",
    clientHint: "Open Kelloma on Quest on the same Wi-Fi to connect automatically",
    foldersTitle: "Media Folders",
    foldersDesc: "Quest recursively flattens videos, merges multi-part movies, and hides empty folders",
    rescan: "Rescan",
    addFolder: "Add Folder",
    dirPh: "Folder path, e.g. D:\\Videos",
    labelPh: "Display name (optional)",
    add: "Add",
    cancel: "Cancel",
    openDir: "Open",
    remove: "Remove",
    noFolders: "No folders yet. Click \u201cAdd Folder\u201d to start",
    netTitle: "Network Sources",
    netDesc: "Quest connects to these SMB, WebDAV, Jellyfin or Emby sources directly",
    addNet: "Add Source",
    noNetSources: "No network sources yet",
    videoBadge: "videos",
    pathMissing: "Unavailable",
    subsTitle: "AI Subtitles",
    subsDesc: "Generate subtitles with local or cloud speech recognition, optionally translated",
    cancelJob: "Cancel Job",
    asrEngineLabel: "Speech Recognition Engine",
    srcLangLabel: "Default Video Language",
    whisperModelLabel: "Local Speech Model",
    asrUrlLabel: "Speech API URL",
    asrKeyLabel: "Speech API Key",
    trModeLabel: "Translation",
    targetLangLabel: "Target Language",
    trUrlLabel: "Translation API URL",
    trModelLabel: "Translation Model",
    trKeyLabel: "Translation API Key",
    saveSubCfg: "Save Subtitle Settings",
    assetsTitle: "Engines & Models",
    assetsDesc: "Download local recognition and translation engines and models in one click",
    installed: "Installed",
    unavailable: "Not for this system",
    unavailableEngine: "This package is for Windows only. Install {0} yourself: put it on the executable search path, or give its path in the subtitle setting {1} (config.json), and the server uses it.",
    unavailableOther: "This component has no package for this system.",
    download: "Download",
    downloading: "Downloading",
    pregenTitle: "Background Pre-generation",
    pregenDesc: "Generate subtitles for the whole library while the PC is idle",
    pregenStart: "Start",
    pregenPause: "Pause",
    pregenResume: "Resume",
    pregenCancel: "Stop",
    pregenAllRoots: "All folders",
    pregenCachedLabel: "Done",
    pregenRunning: "Running",
    pregenPausedUser: "Paused",
    pregenPausedFs: "Paused (Fullscreen Game)",
    pregenPausedFg: "Yielded to Quest",
    autoPregenTitle: "Automatic Pre-generation",
    autoPregenSub: "Scans every 45s and silently queues newly finished downloads",
    fsPauseTitle: "Pause for Fullscreen Games",
    fsPauseSub: "Gives the GPU back while a fullscreen game or presentation runs",
    pregenStartedToast: "Pre-generation started",
    pregenPausedToast: "Pre-generation paused",
    pregenResumedToast: "Pre-generation resumed",
    pregenCancelledToast: "Pre-generation stopped",
    settingsTitle: "Server Settings",
    settingsDesc: "The name appears in the server list on Quest",
    hostNameTitle: "Server Name",
    hostNameSub: "Announced on LAN discovery",
    save: "Save",
    autoTitle: "Start at Login",
    autoSub: "Run in the tray after you sign in",
    logsTitle: "Activity Log",
    logsDesc: "Last 60 entries, newest first",
    noLogs: "No activity yet",
    copied: "Copied",
    saved: "Saved",
    rescanToast: "Rescanning library in background...",
    pickToast: "Choose a folder in the dialog",
    addedToast: "Added",
    dlStarted: "Download started",
    jobCancelled: "Job cancelled"
  }
};

const LANG_KEY = "kelloma_lang";
let state = null;
let lang = pickLang();
let subFormHydrated = false;
let pregenChoicesKey = "";
let toastTimer = 0;

const $ = (id) => document.getElementById(id);

function pickLang() {
  let stored = null;
  try { stored = localStorage.getItem(LANG_KEY); } catch (e) { /* storage blocked */ }
  if (stored === "zh" || stored === "en") return stored;
  return String(navigator.language || "").toLowerCase().startsWith("zh") ? "zh" : "en";
}

function t(key) {
  const table = I18N[lang] || {};
  if (key in table) return table[key];
  if (key in I18N.zh) return I18N.zh[key];
  return key;
}

function esc(v) {
  return String(v == null ? "" : v).replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
}

function show(el, on) { el.classList.toggle("hidden", !on); }

function toast(msg) {
  const el = $("toast");
  el.textContent = String(msg == null ? "" : msg).trim();
  el.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove("show"), 2400);
}

// Sends a request and gives back whether it succeeded and the reply text. A network failure
// counts as a failed reply whose text is the browser's message.
async function api(method, url, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  try {
    const r = await fetch(url, opts);
    const text = await r.text();
    let data = null;
    try { data = JSON.parse(text); } catch (e) { /* plain-text reply */ }
    return { ok: r.ok, text: text.trim(), data };
  } catch (e) {
    return { ok: false, text: String(e && e.message || e), data: null };
  }
}

function applyLang() {
  document.documentElement.lang = lang === "en" ? "en" : "zh-CN";
  document.querySelectorAll("[data-i18n]").forEach((el) => { el.textContent = t(el.dataset.i18n); });
  document.querySelectorAll("[data-i18n-ph]").forEach((el) => { el.placeholder = t(el.dataset.i18nPh); });
  $("langZh").classList.toggle("on", lang === "zh");
  $("langEn").classList.toggle("on", lang === "en");
  pregenChoicesKey = "";
  updateNetForm();
  render();
}

function setLang(l) {
  lang = l;
  try { localStorage.setItem(LANG_KEY, l); } catch (e) { /* storage blocked */ }
  applyLang();
}

function lanAddress() {
  if (!state) return "";
  const urls = state.lanUrls || [];
  return urls.length ? urls[0] : "http://127.0.0.1:" + state.port;
}

function render() {
  if (!state) return;
  const s = state;
  $("statusPill").textContent = t("running") + " · :" + s.port;

  $("lanUrl").textContent = lanAddress();
  $("lanSub").textContent = "UDP :" + s.discoveryPort + " · " + (s.hostName || "");
  $("totalVideos").textContent = s.totalVideos || 0;
  $("toolBadges").innerHTML =
    '<span class="badge ' + (s.ffmpegReady ? "ok" : "bad") + '">FFmpeg ' + (s.ffmpegReady ? "OK" : "Missing") + "</span>" +
    '<span class="badge ' + (s.ffprobeReady ? "ok" : "bad") + '">FFprobe ' + (s.ffprobeReady ? "OK" : "Missing") + "</span>";
  renderClient(s.client || {});
  renderRoots(s.roots || []);
  renderNet(s.networkSources || []);
  renderSubs(s.subtitles || null, s.roots || []);
  renderSettings(s);
  renderLogs(s.logs || []);
}

function renderClient(c) {
  const main = $("clientMain"), sub = $("clientSub");
  main.style.color = "";
  if (!c.ip) {
    main.textContent = t("waitingConn");
    main.style.color = "var(--muted)";
    sub.textContent = t("clientHint");
  } else if (c.connected) {
    main.textContent = t("connected");
    main.style.color = "var(--ok)";
    sub.textContent = c.ip + " · " + (c.seenAgoSec < 5 ? t("justNow") : c.seenAgoSec + " " + t("secAgo"));
  } else {
    main.textContent = t("recentConn");
    sub.textContent = c.ip + " · " + Math.round((c.seenAgoSec || 0) / 60) + " " + t("minAgo");
  }
}

function renderRoots(roots) {
  const list = $("rootList");
  if (!roots.length) {
    list.innerHTML = '<div class="empty">' + esc(t("noFolders")) + "</div>";
    return;
  }
  list.innerHTML = roots.map((r, i) =>
    '<div class="item" data-root="' + esc(r.id) + '"><div class="main">' +
    '<div class="name">' + esc(r.label) +
    ' <span class="badge info">' + esc(r.videoCount) + " " + esc(t("videoBadge")) + "</span>" +
    (r.exists === false ? ' <span class="badge bad">' + esc(t("pathMissing")) + "</span>" : "") +
    '</div><div class="path">' + esc(r.dir) + "</div></div>" +
    '<div class="actions"><button type="button" class="btn small" data-open="' + i + '">' + esc(t("openDir")) + "</button>" +
    '<button type="button" class="btn small danger" data-remove-root="' + i + '">' + esc(t("remove")) + "</button></div></div>"
  ).join("");
}

function renderNet(sources) {
  const list = $("netList");
  if (!sources.length) {
    list.innerHTML = '<div class="empty">' + esc(t("noNetSources")) + "</div>";
    return;
  }
  list.innerHTML = sources.map((n, i) => {
    let where = n.host || "";
    if (n.share) where += "/" + n.share;
    if (n.path) where += "/" + n.path;
    return '<div class="item" data-net="' + esc(n.id) + '"><div class="main"><div class="name">' +
      '<span class="badge info">' + esc(String(n.kind || "").toUpperCase()) + "</span> " + esc(n.label) +
      (n.username ? ' <span class="badge">' + esc(n.username) + "</span>" : "") +
      '</div><div class="path">' + esc(where) + "</div></div>" +
      '<div class="actions"><button type="button" class="btn small danger" data-remove-net="' + i + '">' +
      esc(t("remove")) + "</button></div></div>";
  }).join("");
}

function engineBadge(name, ready, offText) {
  return '<span class="badge ' + (ready ? "ok" : "") + '">' + name + " " + (ready ? "OK" : offText) + "</span>";
}

function renderSubs(sub, roots) {
  const st = sub || {};
  $("engineBadges").innerHTML =
    engineBadge("whisper.cpp", st.whisperReady, "Off") + engineBadge("ASR Model", st.modelReady, "Off") +
    engineBadge("Silero VAD", st.vadReady, "Off") + engineBadge("llama.cpp", st.llamaReady, "Optional");

  const job = st.job || {};
  show($("jobBox"), !!job.running);
  if (job.running) {
    const pct = job.progress || 0;
    $("jobText").textContent = (job.partName || "") + " · " + (job.message || job.phase || "") + " (" + pct + "%)";
    $("jobBar").style.width = pct + "%";
  }

  const dl = st.download || {};
  show($("dlBox"), !!dl.running);
  if (dl.running) {
    const size = dl.totalMb > 0 ? (dl.doneMb || 0) + "/" + dl.totalMb + " MB" : (dl.doneMb || 0) + " MB";
    $("dlText").textContent = t("downloading") + ": " + (dl.name || "") + " (" + (dl.progress || 0) + "%" + " · " + size + ")";
    $("dlBar").style.width = (dl.progress || 0) + "%";
  }

  renderPregen(st.pregen || {}, roots);

  const cfg = st.config || null;
  $("autoPregenSwitch").classList.toggle("on", !!(cfg && cfg.autoPregen === true));
  $("fsPauseSwitch").classList.toggle("on", !(cfg && cfg.pauseOnFullscreen === false));
  if (cfg && !subFormHydrated) hydrateSubForm(cfg);
  updateSubForm();

  const assets = st.assets || [];
  $("assetGrid").innerHTML = assets.map((a, i) =>
    '<div class="asset" data-asset="' + esc(a.id) + '"><div class="name">' + esc(a.name) +
    '</div><div class="meta">' + esc(a.sizeHint) + " · " + esc(a.license) + "</div>" +
    (!a.installed && a.available === false ? '<div class="why">' + esc(unavailableReason(a)) + "</div>" : "") +
    '<div class="foot">' +
    (a.installed ? '<span class="badge ok">' + esc(t("installed")) + "</span>"
      : a.available === false ? '<span class="badge warn">' + esc(t("unavailable")) + "</span>"
      : '<button type="button" class="btn small primary" data-download="' + i + '"' +
        (dl.running ? " disabled" : "") + ">" + esc(t("download")) + "</button>") +
    "</div></div>").join("");
}

// Why a catalogue row cannot be installed here, and what the server uses instead.
function unavailableReason(a) {
  const engines = { asr_engine: ["whisper-cli", "whisperBin"], llm_engine: ["llama-server", "llamaBin"] };
  const e = engines[a.category];
  return e ? t("unavailableEngine").replace("{0}", e[0]).replace("{1}", e[1]) : t("unavailableOther");
}

function renderPregen(p, roots) {
  $("pregenCoverage").textContent = t("pregenCachedLabel") + " " + (p.cachedParts || 0) + " / " + (p.totalParts || 0);
  const running = !!p.running;
  const userPaused = !!p.paused && p.pauseReason === "user";
  const badge = $("pregenState");
  show(badge, running);
  if (running) {
    if (p.paused) {
      badge.textContent = p.pauseReason === "fullscreen" ? t("pregenPausedFs")
        : p.pauseReason === "foreground" ? t("pregenPausedFg") : t("pregenPausedUser");
    } else {
      badge.textContent = t("pregenRunning");
    }
  }

  const sel = $("pregenRoot");
  const choices = [["", t("pregenAllRoots")]].concat(
    roots.map((r) => [r.id, r.label + " (" + r.videoCount + ")"]));
  const key = JSON.stringify(choices);
  if (key !== pregenChoicesKey) {
    const prev = sel.value;
    sel.innerHTML = choices.map((c) => '<option value="' + esc(c[0]) + '">' + esc(c[1]) + "</option>").join("");
    if (choices.some((c) => c[0] === prev)) sel.value = prev;
    pregenChoicesKey = key;
  }
  sel.disabled = running;

  show($("pregenStartBtn"), !running);
  show($("pregenPauseBtn"), running && !userPaused);
  show($("pregenResumeBtn"), userPaused);
  show($("pregenCancelBtn"), running);

  show($("pregenBox"), running);
  if (running) {
    const finished = (p.doneCount || 0) + (p.failedCount || 0);
    const total = finished + (p.queuedCount || 0) + (p.currentFile ? 1 : 0);
    const pct = total === 0 ? 0 : Math.min(100, Math.round((finished + (p.currentPct || 0) / 100) / total * 100));
    $("pregenText").textContent = p.message || p.currentFile || t("pregenRunning");
    $("pregenCount").textContent = finished + " / " + Math.max(1, total);
    $("pregenBar").style.width = pct + "%";
  }
}

function hydrateSubForm(cfg) {
  $("asrEngine").value = cfg.asrEngine || "whisper_cpp";
  $("sourceLang").value = cfg.sourceLang || "ja";
  $("whisperModel").value = cfg.whisperModel || "ggml-large-v3-q5_0.bin";
  $("asrApiUrl").value = cfg.asrApiUrl || "";
  $("translateMode").value = cfg.translateEnabled === false ? "off" : (cfg.translateMode || "local_llama");
  $("targetLang").value = cfg.targetLang || "zh-CN";
  $("translateUrl").value = cfg.translateUrl || "";
  $("translateModel").value = cfg.translateModel || "";
  $("asrApiKey").value = "";
  $("translateKey").value = "";
  subFormHydrated = true;
}

function updateSubForm() {
  const engine = $("asrEngine").value;
  const mode = $("translateMode").value;
  show($("whisperModelField"), engine === "whisper_cpp");
  show($("asrUrlField"), engine === "openai_http");
  show($("asrKeyField"), engine === "openai_http");
  show($("trUrlField"), mode === "openai_http");
  show($("trModelField"), mode === "openai_http");
  show($("trKeyField"), mode === "openai_http");
}

function updateNetForm() {
  const kind = $("netKind").value;
  show($("netShareField"), kind === "smb");
  show($("netKeyField"), kind === "jellyfin" || kind === "emby");
  $("netHost").placeholder = kind === "smb" ? "192.168.1.10"
    : kind === "webdav" ? "http://192.168.1.10:5244/dav" : "http://192.168.1.10:8096";
}

function renderSettings(s) {
  const input = $("hostNameInput");
  if (document.activeElement !== input) input.value = s.hostName || "";
  show($("autostartRow"), !!s.autostartSupported);
  $("autostartSwitch").classList.toggle("on", !!s.autostart);
  $("autostartSwitch").setAttribute("aria-checked", s.autostart ? "true" : "false");
}

function renderLogs(logs) {
  const list = $("logList");
  if (!logs.length) {
    list.innerHTML = '<div class="empty">' + esc(t("noLogs")) + "</div>";
    return;
  }
  list.innerHTML = logs.slice().reverse().map((l) =>
    '<div class="log"><time>' + esc(l.time) + "</time><span>" + esc(l.msg) + "</span></div>").join("");
}

async function refresh() {
  const r = await api("GET", "/api/admin/status");
  if (r.ok && r.data) {
    state = r.data;
    render();
  }
}

function takeStatus(r) {
  if (r.data) {
    state = r.data;
    render();
  }
}

// --- actions ---

async function copyLan() {
  const url = lanAddress();
  try {
    await navigator.clipboard.writeText(url);
    toast(t("copied"));
  } catch (e) {
    toast(url);
  }
}

async function rescan() {
  const r = await api("POST", "/api/admin/rescan");
  if (!r.ok) return;
  takeStatus(r);
  toast(t("rescanToast"));
}

function openFolderForm() {
  show($("folderForm"), true);
  $("dirInput").focus();
}

function closeFolderForm() {
  $("dirInput").value = "";
  $("labelInput").value = "";
  show($("folderForm"), false);
}

async function addFolder() {
  if (!state || !state.browseSupported) {
    openFolderForm();
    return;
  }
  toast(t("pickToast"));
  const r = await api("POST", "/api/admin/browse");
  if (!r.ok || !r.data) {
    openFolderForm();
    return;
  }
  const path = r.data.path || "";
  if (!path) return;
  const add = await api("POST", "/api/admin/roots", { dir: path, label: "" });
  if (!add.ok) {
    toast(add.text);
    return;
  }
  takeStatus(add);
  toast(t("addedToast"));
}

async function manualAdd() {
  const dir = $("dirInput").value.trim();
  if (!dir) return;
  const r = await api("POST", "/api/admin/roots", { dir, label: $("labelInput").value.trim() });
  if (!r.ok) {
    toast(r.text);
    return;
  }
  takeStatus(r);
  toast(t("addedToast"));
  closeFolderForm();
}

async function removeRoot(root) {
  const r = await api("DELETE", "/api/admin/roots?id=" + encodeURIComponent(root.id));
  if (!r.ok) {
    toast(r.text);
    return;
  }
  takeStatus(r);
  toast("-" + root.label);
}

function closeNetForm() {
  ["netLabel", "netHost", "netShare", "netUser", "netPass", "netKey"].forEach((id) => { $(id).value = ""; });
  show($("netForm"), false);
}

async function addNet() {
  const host = $("netHost").value.trim();
  if (!host) return;
  const body = {
    kind: $("netKind").value,
    label: $("netLabel").value.trim(),
    host,
    share: $("netShare").value.trim(),
    username: $("netUser").value.trim(),
    password: $("netPass").value,
    apiKey: $("netKey").value.trim()
  };
  const r = await api("POST", "/api/admin/network-sources", body);
  if (!r.ok) {
    toast(r.text);
    return;
  }
  takeStatus(r);
  closeNetForm();
  toast(t("addedToast"));
}

async function removeNet(src) {
  const r = await api("DELETE", "/api/admin/network-sources?id=" + encodeURIComponent(src.id));
  if (!r.ok) {
    toast(r.text);
    return;
  }
  takeStatus(r);
  toast(t("saved"));
}

async function saveSubConfig() {
  const mode = $("translateMode").value;
  const body = {
    asrEngine: $("asrEngine").value,
    sourceLang: $("sourceLang").value,
    whisperModel: $("whisperModel").value,
    asrApiUrl: $("asrApiUrl").value.trim(),
    asrApiKey: $("asrApiKey").value.trim(),
    translateEnabled: mode !== "off",
    translateMode: mode === "off" ? "local_llama" : mode,
    targetLang: $("targetLang").value,
    translateUrl: $("translateUrl").value.trim(),
    translateModel: $("translateModel").value.trim(),
    translateKey: $("translateKey").value.trim()
  };
  const r = await api("POST", "/api/admin/subs/config", body);
  if (!r.ok) {
    toast(r.text);
    return;
  }
  $("asrApiKey").value = "";
  $("translateKey").value = "";
  await refresh();
  toast(t("saved"));
}

async function toggleSubSwitch(which) {
  const cfg = (state && state.subtitles && state.subtitles.config) || {};
  const body = {};
  ["asrEngine", "whisperBin", "whisperModel", "vadModel", "sourceLang", "asrApiUrl", "asrApiModel",
    "translateEnabled", "translateMode", "llamaBin", "llamaModel", "translateUrl", "translateModel",
    "targetLang"].forEach((k) => { body[k] = cfg[k]; });
  body.autoPregen = cfg.autoPregen === true;
  body.pauseOnFullscreen = cfg.pauseOnFullscreen !== false;
  body[which] = !body[which];
  const r = await api("POST", "/api/admin/subs/config", body);
  if (!r.ok) {
    toast(r.text);
    return;
  }
  await refresh();
  toast(t("saved"));
}

async function downloadAsset(asset) {
  const r = await api("POST", "/api/admin/subs/download", { assetId: asset.id });
  if (!r.ok) {
    toast(r.text);
    return;
  }
  toast(t("dlStarted"));
  await refresh();
}

async function cancelJob() {
  await api("DELETE", "/api/subs/job");
  toast(t("jobCancelled"));
  await refresh();
}

const PREGEN_TOASTS = {
  start: "pregenStartedToast", pause: "pregenPausedToast",
  resume: "pregenResumedToast", cancel: "pregenCancelledToast"
};

async function pregen(action) {
  const r = await api("POST", "/api/admin/subs/pregen", { action, rootId: $("pregenRoot").value });
  if (!r.ok) {
    toast(r.text);
    return;
  }
  await refresh();
  toast(t(PREGEN_TOASTS[action]));
}

async function saveHostName() {
  const name = $("hostNameInput").value.trim();
  if (!name) return;
  const r = await api("POST", "/api/admin/settings", { hostName: name });
  if (!r.ok) return;
  takeStatus(r);
  toast(t("saved"));
}

async function toggleAutostart() {
  if (!state) return;
  const r = await api("POST", "/api/admin/settings", { autostart: !state.autostart });
  if (!r.ok) return;
  takeStatus(r);
  toast(t("saved"));
}

function wire() {
  $("langZh").onclick = () => setLang("zh");
  $("langEn").onclick = () => setLang("en");
  $("copyBtn").onclick = copyLan;
  $("rescanBtn").onclick = rescan;
  $("addFolderBtn").onclick = addFolder;
  $("folderAddBtn").onclick = manualAdd;
  $("folderCancelBtn").onclick = closeFolderForm;
  $("dirInput").onkeydown = (e) => { if (e.key === "Enter") manualAdd(); };
  $("labelInput").onkeydown = (e) => { if (e.key === "Enter") manualAdd(); };
  $("rootList").onclick = (e) => {
    const btn = e.target.closest("button");
    if (!btn || !state) return;
    if (btn.dataset.open !== undefined) {
      const root = state.roots[+btn.dataset.open];
      if (root) api("POST", "/api/admin/open-folder", { id: root.id });
    } else if (btn.dataset.removeRoot !== undefined) {
      const root = state.roots[+btn.dataset.removeRoot];
      if (root) removeRoot(root);
    }
  };
  $("addNetBtn").onclick = () => { show($("netForm"), true); $("netHost").focus(); };
  $("netKind").onchange = updateNetForm;
  $("netAddBtn").onclick = addNet;
  $("netCancelBtn").onclick = closeNetForm;
  $("netList").onclick = (e) => {
    const btn = e.target.closest("button");
    if (!btn || !state || btn.dataset.removeNet === undefined) return;
    const src = state.networkSources[+btn.dataset.removeNet];
    if (src) removeNet(src);
  };
  $("asrEngine").onchange = updateSubForm;
  $("translateMode").onchange = updateSubForm;
  $("saveSubBtn").onclick = saveSubConfig;
  $("autoPregenSwitch").onclick = () => toggleSubSwitch("autoPregen");
  $("fsPauseSwitch").onclick = () => toggleSubSwitch("pauseOnFullscreen");
  $("assetGrid").onclick = (e) => {
    const btn = e.target.closest("button");
    if (!btn || btn.dataset.download === undefined || !state || !state.subtitles) return;
    const asset = (state.subtitles.assets || [])[+btn.dataset.download];
    if (asset) downloadAsset(asset);
  };
  $("cancelJobBtn").onclick = cancelJob;
  $("pregenStartBtn").onclick = () => pregen("start");
  $("pregenPauseBtn").onclick = () => pregen("pause");
  $("pregenResumeBtn").onclick = () => pregen("resume");
  $("pregenCancelBtn").onclick = () => pregen("cancel");
  $("hostSaveBtn").onclick = saveHostName;
  $("hostNameInput").onkeydown = (e) => { if (e.key === "Enter") saveHostName(); };
  $("autostartSwitch").onclick = toggleAutostart;
}

wire();
applyLang();
refresh();
setInterval(refresh, 2500);
