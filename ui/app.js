const { invoke, listen, win } = window.hearth;

import { WORDS, ZONES } from "./i18n.js";

// Writes one line into the launcher's log; nobody waits for it and a failure is dropped.
function report(line) {
  invoke("client_log", { line: String(line) }).catch(() => {});
}

window.addEventListener("error", (event) => {
  report(`${event.message} @ ${event.filename}:${event.lineno}`);
});
window.addEventListener("unhandledrejection", (event) => {
  report(`unhandled: ${String(event.reason)}`);
});

const DESIGN = { w: 1376, h: 768 };
const CLASSES = ["barbarian", "necromancer", "duelist", "pyromancer"];
const $ = (id) => document.getElementById(id);

const ui = {
  lang: "pt",
  account: null,
  installDir: "",
  version: "",
  view: "jogo",
  history: [],
  check: null,
  progress: null,
  speed: { bytes: 0, at: 0, rate: 0 },
  updating: false,
  running: false,
  // The outside links: the boot snapshot gives the launcher's own site for their defaults, and
  // the "config" reply lays the site's own addresses over them.
  config: { discord: "", shop: "", site: "" },
  news: [],
  players: [],
  realm: null,
  error: "",
};

listen("progress", (event) => onProgress(event.payload));
listen("update-done", (event) => onUpdateDone(event.payload));
listen("game", (event) => onGame(event.payload));

// ---------------------------------------------------------------------------------------------
// Words and numbers

function t(key) {
  const table = WORDS[ui.lang];
  if (table && Object.hasOwn(table, key)) return table[key];
  if (Object.hasOwn(WORDS.en, key)) return WORDS.en[key];
  return key;
}

function locale() {
  return ui.lang === "pt" ? "pt-BR" : "en-US";
}

function mb(bytes) {
  const format = new Intl.NumberFormat(locale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return `${format.format(bytes / 1048576)} MB`;
}

// Values from the site are read by their type: a text where a text is expected (a number is shown
// as written). Anything else counts as absent: a record or a list has no text to show, and turning
// one into text can even throw (a record with a "toString" member that is not a function).
function text(value) {
  if (typeof value === "string") return value;
  if (typeof value === "number") return String(value);
  return "";
}

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// Bidirectional controls in a text of the site would reorder what the page shows around them
// ("\u202Egnp.exe" reads as "exe.png"), so they are dropped; letters of right-to-left scripts keep
// their own order.
const plain = (value) => text(value).replace(/\p{Bidi_Control}/gu, "");

function pick(value) {
  if (typeof value === "string") return plain(value);
  if (isRecord(value)) {
    for (const lang of [ui.lang, "en"]) {
      const member = value[lang];
      if (typeof member === "string" || typeof member === "number") return plain(member);
    }
  }
  return "";
}

// Draws one part of the page. A part that fails (a record of the site it cannot read) is reported
// and leaves the other parts, and whatever the caller does next, to run.
function draw(renderer) {
  try {
    renderer();
  } catch (error) {
    report(`${renderer.name}: ${error && error.stack ? error.stack : error}`);
  }
}

function words() {
  document.documentElement.lang = ui.lang;
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = t(el.dataset.t);
  for (const button of document.querySelectorAll("[data-lang]")) {
    button.classList.toggle("on", button.dataset.lang === ui.lang);
  }
  for (const button of document.querySelectorAll("[data-perf]")) {
    button.classList.toggle("on", (button.dataset.perf === "on") === Boolean(ui.performance));
  }
  $("performance-label").title = t("perf_hint");
  $("about").textContent = `${t("launcher_version")} ${ui.version}`;
  fitLabels();
  draw(showView);
  draw(renderNews);
  draw(renderFriends);
  draw(renderBar);
}

let sayTimer = 0;

function say(error, prefix) {
  const own = `err_${text(error)}`;
  const table = WORDS[ui.lang];
  // A failure of the page's own script still tells what it was; any other value is a code or a
  // text, of the launcher or of the site.
  const shown = error instanceof Error ? String(error) : plain(error);
  const message = Object.hasOwn(table, own) ? table[own] : `${t(prefix || "err_generic")} ${shown}`;
  ui.error = message;
  $("message").textContent = message;
  makeRoom();
  clearTimeout(sayTimer);
  sayTimer = setTimeout(() => {
    ui.error = "";
    $("message").textContent = "";
    makeRoom();
  }, 9000);
}

// The message stands at the foot of the parchment, its last line where a one-line message stands,
// and grows upwards with its text; below that line the parchment ends. Nothing is left under it: a
// scrolling view ends above it, and in the game view, whose three entries fill the view without
// scrolling, the entries it would lie on are left out until it clears (the third entry's picture,
// and a body of four lines, reach the message's first line).
function makeRoom() {
  const message = $("message");
  const shown = message.textContent !== "";
  const game = $("parchment").dataset.view === "jogo";
  for (const view of document.querySelectorAll(".view")) {
    view.style.maxHeight = shown && !game ? `${message.offsetTop - view.offsetTop}px` : "";
  }
  const top = message.getBoundingClientRect().top;
  for (const entry of $("news-list").children) {
    entry.hidden = false;
    if (!shown || !game) continue;
    const bottom = Math.max(...[...entry.children].map((part) => part.getBoundingClientRect().bottom));
    entry.hidden = bottom > top;
  }
}

// ---------------------------------------------------------------------------------------------
// Views

function go(view) {
  if (view === ui.view) return;
  ui.history.push(ui.view);
  ui.view = view;
  showView();
}

function back() {
  if (ui.history.length === 0) return;
  ui.view = ui.history.pop();
  showView();
}

const SECTIONS = { jogo: "view-news", noticias: "view-news", config: "view-config", login: "view-login" };
const TITLES = { jogo: "news_title", noticias: "news_title", config: "settings_title", login: "login_title" };

function showView() {
  const shown = ui.account ? ui.view : "login";
  for (const view of document.querySelectorAll(".view")) view.hidden = view.id !== SECTIONS[shown];
  const title = $("panel-title").firstElementChild;
  title.textContent = t(TITLES[shown]);
  fitLabel(title, 24, 290, 0.878);
  $("parchment").dataset.view = shown;
  for (const plate of document.querySelectorAll(".nav[data-view]")) {
    plate.classList.toggle("active", Boolean(ui.account) && plate.dataset.view === shown);
  }
  $("folder-path").textContent = ui.installDir || "";
  $("do-cancel").hidden = !ui.updating;
  draw(renderNews);
}

function newsImage(image) {
  if (typeof image !== "string") return "art/thumb_1.png";
  return image.startsWith("https://") ? image : `art/${image}.png`;
}

function element(tag, className, content) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (content !== undefined) el.textContent = content;
  return el;
}

function renderNews() {
  const list = $("news-list");
  list.replaceChildren();
  // An entry that is not a record has nothing to show and takes no place.
  const entries = ui.news.filter(isRecord);
  const items = ui.view === "noticias" ? entries : entries.slice(0, 3);
  items.forEach((item, index) => {
    const li = element("li", index > 0 ? "divided" : "");
    const thumb = element("span", "thumb");
    const img = element("img");
    img.alt = "";
    img.src = newsImage(item.image);
    thumb.append(img);
    const body = element("div");
    body.append(element("h3", "", pick(item.title)), element("p", "", pick(item.body)));
    li.append(thumb, body);
    list.append(li);
  });
  makeRoom();
}

// The states the style sheet draws; a player in any other state (or none) is shown as offline.
const STATES = ["ingame", "online", "offline"];

const stateOf = (player) => (STATES.includes(player.state) ? player.state : "offline");

function stateLine(player) {
  switch (stateOf(player)) {
    case "ingame": {
      const zone = plain(player.zone);
      if (zone === "") return t("in_game");
      const name = Object.hasOwn(ZONES, zone) ? ZONES[zone] : zone;
      return `${t("in_game")} · ${name}`;
    }
    case "online":
      return t("available");
    default:
      return t("away");
  }
}

function renderFriends() {
  const list = $("friends-list");
  list.replaceChildren();
  // A player that is not a record has nothing to show and takes no place.
  const players = ui.players.filter(isRecord);
  if (!ui.account || players.length === 0) {
    list.append(element("li", "note", t(ui.account ? "friends_empty" : "friends_login")));
  }
  for (const player of players) {
    const li = element("li", `friend ${stateOf(player)}`);
    const avatar = element("span", "avatar");
    const img = element("img");
    img.alt = "";
    const heroClass = isRecord(player.hero) ? player.hero.class : undefined;
    img.src = CLASSES.includes(heroClass) ? `art/portrait_${heroClass}.png` : "img/emblem.png";
    avatar.append(img, element("i"));
    const names = element("span");
    names.append(element("b", "", plain(player.account)), element("small", "", stateLine(player)));
    li.append(avatar, names);
    list.append(li);
  }

  const realm = ui.realm;
  if (realm === null || realm === undefined) return;
  const line = $("realm-state");
  if (realm.realm === true) {
    const online = typeof realm.online === "number" ? realm.online : 0;
    line.textContent = `● ${t("realm_online")} · ${online} ${t("players_online")}`;
    line.className = "up";
  } else {
    line.textContent = `● ${t("realm_offline")}`;
    line.className = "down";
  }
}

// ---------------------------------------------------------------------------------------------
// Bottom bar and play button

const PHASES = { checking: "checking", downloading: "downloading", verifying: "verifying" };

function phaseLabel(phase, percent) {
  if (Object.hasOwn(PHASES, phase)) return `${t(PHASES[phase])} ${percent}%`;
  if (phase === "installing") return t("installing");
  if (phase === "done") return t("ready");
  return "";
}

function renderBar() {
  const check = ui.check;
  const progress = ui.progress;
  let label = "";
  let fill = 0;
  let status = "";
  let size = "";
  let play = "play";
  let mark = false;
  let disabled = false;

  if (!ui.account) {
    play = "enter";
  } else if (ui.updating && progress) {
    const done = Number(progress.done) || 0;
    const total = Number(progress.total) || 0;
    fill = total ? done / total : 0;
    label = phaseLabel(progress.phase, total ? Math.trunc((100 * done) / total) : 0);
    status = `${t("version")} ${check ? text(check.latest) : ""}`;
    if (progress.phase === "downloading") {
      size = `${mb(done)} / ${mb(total)}`;
      if (ui.speed.rate > 0) size += ` · ${mb(ui.speed.rate)}/s`;
    }
    play = "wait";
    disabled = true;
  } else if (ui.updating) {
    label = t("checking");
    play = "wait";
    disabled = true;
  } else if (check && check.current === true) {
    label = t("ready");
    fill = 1;
    status = `${t("version")} ${text(check.latest)} - ${t("up_to_date")}`;
    mark = true;
  } else if (check && text(check.installed && check.installed.version) === "") {
    label = t("not_installed");
    status = `${t("version")} ${text(check.latest)}`;
    if (check.size !== undefined && check.size !== null && check.size !== 0) size = mb(check.size);
    play = "install";
  } else if (check) {
    label = t("needs_update");
    status = `${t("version")} ${text(check.installed.version)} → ${text(check.latest)}`;
    play = "update";
  } else {
    label = t("checking");
  }
  if (ui.running) {
    status = t("game_running");
    play = "playing";
    disabled = true;
  }

  $("progress-label").textContent = label;
  $("bar-fill").style.width = `${(100 * Math.min(Math.max(fill, 0), 1)).toFixed(2)}%`;
  $("status-text").textContent = status;
  $("check").hidden = !mark;
  $("size-label").textContent = size;
  const playLabel = $("play-label");
  playLabel.textContent = t(play);
  fitLabel(playLabel, 65, 227, 0.72);
  $("play").disabled = disabled;
  $("do-cancel").hidden = !ui.updating;
}

// ---------------------------------------------------------------------------------------------
// Stage scaling, label fitting, embers

function fit() {
  const width = window.innerWidth;
  const height = window.innerHeight;
  const scale = Math.min(width / DESIGN.w, height / DESIGN.h);
  const x = (width - DESIGN.w * scale) / 2;
  const y = (height - DESIGN.h * scale) / 2;
  $("stage").style.transform = `translate(${x}px, ${y}px) scale(${scale})`;
}

// The layout width ignores every transform, so the squeeze the label is drawn with is applied by hand.
function fitLabel(label, size, room, squeeze) {
  label.style.fontSize = `${size}px`;
  const drawn = label.offsetWidth * squeeze;
  if (drawn > room) label.style.fontSize = `${Math.floor((size * room) / drawn)}px`;
}

function fitLabels() {
  for (const plate of document.querySelectorAll("#nav .nav")) {
    const label = plate.querySelector(".squeeze");
    if (plate.hasAttribute("data-back")) fitLabel(label, 22, 140, 0.84);
    else fitLabel(label, 21, 156, 0.915);
  }
}

function embers() {
  const canvas = $("embers");
  const ctx = canvas.getContext("2d");
  canvas.width = DESIGN.w;
  canvas.height = DESIGN.h;
  const sparks = [];
  let clock = performance.now();

  function frame(now) {
    // A frame stamped before the set-up clock reading would run time backwards.
    const dt = Math.max(0, Math.min((now - clock) / 1000, 0.1));
    clock = now;
    if (sparks.length < 70 && Math.random() < 0.5) {
      const x = Math.random() * DESIGN.w;
      const vx = Math.random() * 12 - 6;
      const vy = -(18 + Math.random() * 38);
      const span = 5 + Math.random() * 7;
      const size = 0.6 + Math.random() * 1.6;
      sparks.push({ x, y: DESIGN.h + 10, vx, vy, life: 0, span, size });
    }
    ctx.clearRect(0, 0, DESIGN.w, DESIGN.h);
    ctx.globalCompositeOperation = "lighter";
    // From the end, so that removing a spark never moves one not yet visited.
    for (let n = sparks.length - 1; n >= 0; n--) {
      const spark = sparks[n];
      spark.life += dt;
      spark.vx += (Math.random() - 0.5) * 20 * dt;
      spark.x += spark.vx * dt;
      spark.y += spark.vy * dt;
      const fade = 1 - spark.life / spark.span;
      if (fade <= 0) {
        sparks.splice(n, 1);
        continue;
      }
      const flicker = 0.6 + 0.4 * Math.sin(now / 90 + n);
      ctx.fillStyle = `rgba(255, ${Math.trunc(120 + 60 * flicker)}, 40, ${fade * flicker * 0.9})`;
      ctx.beginPath();
      ctx.arc(spark.x, spark.y, spark.size, 0, Math.PI * 2);
      ctx.fill();
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
}

// ---------------------------------------------------------------------------------------------
// Refreshes and the update road

async function refreshCheck() {
  if (!ui.account) {
    renderBar();
    return;
  }
  try {
    ui.check = await invoke("check");
  } catch (error) {
    if (error === "login") {
      loggedOut();
      return;
    }
    ui.check = null;
    say(error);
  }
  renderBar();
}

async function refreshFriends() {
  if (!ui.account) {
    renderFriends();
    return;
  }
  try {
    const reply = await invoke("players");
    const players = reply !== null && typeof reply === "object" && Array.isArray(reply.players) ? reply.players : [];
    ui.players = players.filter((player) => !(player !== null && typeof player === "object" && player.me === true));
  } catch (error) {
    if (error === "login") {
      loggedOut();
      return;
    }
  }
  renderFriends();
}

async function refreshRealm() {
  try {
    ui.realm = await invoke("status");
  } catch {
    ui.realm = null;
  }
  renderFriends();
}

async function startUpdate(repair) {
  if (ui.updating) return;
  ui.updating = true;
  ui.progress = null;
  ui.speed = { bytes: 0, at: 0, rate: 0 };
  renderBar();
  try {
    await invoke("update", { repair });
  } catch (error) {
    ui.updating = false;
    say(error);
    renderBar();
  }
}

function play() {
  if (!ui.account) {
    const account = $("login-account");
    const password = $("login-password");
    if (account.value !== "" && password.value !== "") {
      const go = $("login-go");
      if (!go.disabled) $("view-login").requestSubmit(go);
    } else {
      account.focus();
    }
    return;
  }
  if (ui.updating || ui.running) return;
  if (!(ui.check && ui.check.current === true)) {
    startUpdate(false);
    return;
  }
  invoke("play").catch((error) => {
    if (error === "outdated") refreshCheck();
    else if (error === "login") loggedOut();
    else say(error);
  });
}

async function logIn(event) {
  event.preventDefault();
  const account = $("login-account").value.trim();
  const password = $("login-password").value;
  if (account === "" || password === "") return;
  const go = $("login-go");
  go.disabled = true;
  try {
    const reply = await invoke("login", { account, password });
    ui.account = reply !== null && typeof reply === "object" && typeof reply.account === "string" ? reply.account : account;
    $("login-password").value = "";
    ui.view = "jogo";
    ui.history = [];
    words();
    refreshCheck();
    refreshFriends();
  } catch (error) {
    say(error);
  } finally {
    go.disabled = false;
  }
}

function loggedOut() {
  ui.account = null;
  ui.check = null;
  ui.players = [];
  invoke("logout");
  words();
}

function onProgress(payload) {
  ui.progress = payload;
  if (payload && payload.phase === "downloading") sampleSpeed(Number(payload.done) || 0);
  renderBar();
}

// Smoothed download rate; samples closer than 400 ms are too noisy to count.
function sampleSpeed(done) {
  const now = performance.now();
  const speed = ui.speed;
  if (speed.at !== 0 && now - speed.at > 400) {
    const sample = ((done - speed.bytes) * 1000) / (now - speed.at);
    speed.rate = speed.rate === 0 ? sample : 0.7 * speed.rate + 0.3 * sample;
    speed.bytes = done;
    speed.at = now;
  } else if (speed.at === 0) {
    speed.bytes = done;
    speed.at = now;
    speed.rate = 0;
  }
}

function onUpdateDone(payload) {
  ui.updating = false;
  ui.progress = null;
  if (!(payload && payload.ok === true)) {
    const error = payload ? payload.error : undefined;
    if (error === "login") {
      loggedOut();
      return;
    }
    say(error, "update_failed");
  }
  refreshCheck();
}

function onGame(payload) {
  ui.running = Boolean(payload && payload.running);
  renderBar();
  refreshFriends();
}

// ---------------------------------------------------------------------------------------------
// Controls and start-up

function openLink(which) {
  const url = which === "register" ? `${ui.config.site}/#beta` : Object.hasOwn(ui.config, which) ? ui.config[which] : undefined;
  if (url === undefined || url === null || url === "") return;
  invoke("open_url", { url });
}

function wire() {
  $("win-min").addEventListener("click", () => win.minimize());
  $("win-max").addEventListener("click", () => win.toggleMaximize());
  $("win-close").addEventListener("click", () => win.close());
  $("play").addEventListener("click", play);
  $("view-login").addEventListener("submit", logIn);
  for (const plate of document.querySelectorAll(".nav[data-view]")) {
    plate.addEventListener("click", () => {
      if (ui.account) go(plate.dataset.view);
    });
  }
  document.querySelector(".nav[data-back]").addEventListener("click", back);
  for (const link of document.querySelectorAll("[data-link]")) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openLink(link.dataset.link);
    });
  }
  for (const button of document.querySelectorAll("[data-lang]")) {
    button.addEventListener("click", () => {
      ui.lang = button.dataset.lang;
      invoke("set_lang", { lang: ui.lang });
      words();
    });
  }
  for (const button of document.querySelectorAll("[data-perf]")) {
    button.addEventListener("click", () => {
      ui.performance = button.dataset.perf === "on";
      invoke("set_performance", { on: ui.performance });
      words();
    });
  }
  $("folder-change").addEventListener("click", async () => {
    let folder;
    try {
      folder = await invoke("pick_install_dir");
    } catch (error) {
      say(error);
      return;
    }
    if (typeof folder === "string" && folder !== "") {
      ui.installDir = folder;
      showView();
      refreshCheck();
    }
  });
  $("do-repair").addEventListener("click", () => startUpdate(true));
  $("do-cancel").addEventListener("click", async () => {
    await invoke("cancel_update");
    ui.updating = false;
    ui.progress = null;
    refreshCheck();
  });
  $("do-logs").addEventListener("click", () => invoke("open_folder", { which: "logs" }));
  $("do-folder").addEventListener("click", () => invoke("open_folder", { which: "game" }));
  $("do-logout").addEventListener("click", loggedOut);
  window.addEventListener("resize", fit);
}

function browserLang() {
  return (navigator.language || "").toLowerCase().startsWith("pt") ? "pt" : "en";
}

async function start() {
  const snapshot = await invoke("boot");
  // Only "pt" and "en" are ever stored; anything else (a hand-edited settings file) counts as unset.
  const stored = snapshot.lang;
  ui.lang = stored === "pt" || stored === "en" ? stored : browserLang();
  ui.account = snapshot.account ?? null;
  ui.installDir = text(snapshot.install_dir);
  ui.version = text(snapshot.version);
  ui.running = Boolean(snapshot.running);
  ui.performance = Boolean(snapshot.performance);
  const site = text(snapshot.site);
  ui.config = { discord: site === "" ? "" : `${site}/discord`, shop: "", site };

  fit();
  wire();
  words();
  embers();

  await win.show();
  report(`shown ${window.innerWidth}x${window.innerHeight}`);

  invoke("config").then(
    (reply) => {
      if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return;
      for (const [key, value] of Object.entries(reply)) {
        if (key !== "__proto__") ui.config[key] = value;
      }
    },
    () => {},
  );
  invoke("news").then(
    (reply) => {
      ui.news = Array.isArray(reply) ? reply : [];
      renderNews();
    },
    () => {},
  );
  refreshRealm();
  refreshCheck();
  refreshFriends();
  setInterval(refreshFriends, 30000);
  setInterval(refreshRealm, 30000);

  let newer = null;
  try {
    newer = await invoke("launcher_update");
  } catch {
    newer = null;
  }
  if (typeof newer === "string" && newer !== "") {
    $("status-text").textContent = `${t("launcher_updating")} ${newer}`;
    invoke("launcher_install").catch((error) => say(error));
  }
}

async function boot() {
  try {
    await start();
  } catch (error) {
    report(`boot: ${error && error.stack ? error.stack : error}`);
  }
  win.show();
}

boot();
