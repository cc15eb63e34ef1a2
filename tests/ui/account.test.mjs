// Signing in and out, the message line with every error code in both languages, views and the back
// plate, language and performance choices, links and the install folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SIGNED_IN, CURRENT, log, calls, text, bar, idle, settle, setAnswer, clearLog, emit } from "./harness.mjs";
import { WORDS } from "../../ui/i18n.js";

const env = sharedSetup();

const BASE = {
  boot: { value: SIGNED_IN },
  status: { value: { realm: true, online: 3 } },
  check: { value: CURRENT },
  players: { value: { players: [] } },
  news: { value: [] },
};
const SIGNED_OUT = { ...BASE, boot: { value: { ...SIGNED_IN, account: null } } };

test("signing in trims the account, disables the button meanwhile, then shows the game view and refreshes", async () => {
  const { page, close } = await env.open({ ...SIGNED_OUT, login: { hold: true } });
  try {
    await page.fill("#login-account", "  Ayla ");
    await page.fill("#login-password", " secret ");
    await clearLog(page);
    await page.click("#login-go");
    assert.deepEqual(await calls(page, "login"), [{ account: "Ayla", password: " secret " }]);
    assert.equal(await page.isDisabled("#login-go"), true);
    await settle(page, "login", { value: { account: "Ayla" } });
    await idle(page);
    assert.equal(await page.isDisabled("#login-go"), false);
    assert.equal(await page.inputValue("#login-password"), "");
    assert.equal(await page.getAttribute("#parchment", "data-view"), "jogo");
    assert.equal(await page.locator(".nav.active").getAttribute("data-view"), "jogo");
    assert.deepEqual((await log(page)).filter((e) => e === "check" || e === "players"), ["check", "players"]);
    assert.equal((await bar(page)).play, "PLAY");
    assert.equal(await text(page, "#friends-list"), "Nobody here yet.");
  } finally {
    await close();
  }
});

test("a refused sign-in shows its word and re-enables the button; empty fields call nothing", async () => {
  const { page, close } = await env.open({ ...SIGNED_OUT, login: { error: "wrong" } });
  try {
    await page.fill("#login-account", "   ");
    await page.fill("#login-password", "x");
    await page.click("#login-go");
    assert.deepEqual(await calls(page, "login"), [], "an account of blanks counts as empty");
    await page.fill("#login-account", "Ayla");
    await page.click("#login-go");
    await idle(page);
    assert.equal(await text(page, "#message"), "Wrong account or password.");
    assert.equal(await page.isDisabled("#login-go"), false);
    assert.equal(await page.getAttribute("#parchment", "data-view"), "login");
  } finally {
    await close();
  }
});

test("the play button signs in when both fields are filled, and otherwise focuses the account field", async () => {
  const { page, close } = await env.open({ ...SIGNED_OUT, login: { value: { account: "Ayla" } } });
  try {
    await page.fill("#login-password", "pw");
    await page.click("#play");
    assert.deepEqual(await calls(page, "login"), []);
    assert.equal(await page.evaluate(() => document.activeElement.id), "login-account");
    await page.fill("#login-account", "  ");
    await page.click("#play");
    await idle(page);
    assert.deepEqual(await calls(page, "login"), [], "blanks fill the field for the play button, but logIn trims them away");
    await page.fill("#login-account", "Ayla");
    await page.click("#play");
    await idle(page);
    assert.deepEqual(await calls(page, "login"), [{ account: "Ayla", password: "pw" }]);
    assert.equal(await page.getAttribute("#parchment", "data-view"), "jogo");
  } finally {
    await close();
  }
});

test("signing out forgets the login, shows the sign-in view and keeps the chosen view for later", async () => {
  const { page, close } = await env.open({ ...BASE, players: { value: { players: [{ account: "Bram", state: "online" }] } } });
  try {
    await page.click(".nav[data-view=noticias]");
    await page.click(".nav[data-view=config]");
    await page.click("#do-logout");
    await idle(page);
    assert.deepEqual(await calls(page, "logout"), [null]);
    assert.equal(await page.getAttribute("#parchment", "data-view"), "login");
    assert.equal(await page.locator(".nav.active").count(), 0);
    assert.equal(await text(page, "#friends-list"), "Log in to see who walks the realm.");
    assert.equal((await bar(page)).play, "LOG IN");
    // plates do nothing without an account; the back plate still walks the kept history
    await page.click(".nav[data-view=jogo]");
    await page.click(".nav[data-back]");
    await setAnswer(page, "login", { value: { account: "Ayla" } });
    await page.fill("#login-account", "Ayla");
    await page.fill("#login-password", "pw");
    await page.click("#login-go");
    await idle(page);
    assert.equal(await page.getAttribute("#parchment", "data-view"), "jogo", "a sign-in starts at the game view");
    await page.click(".nav[data-back]");
    assert.equal(await page.getAttribute("#parchment", "data-view"), "jogo", "and with an empty history");
  } finally {
    await close();
  }
});

test("a login error from check, players, play or a failed update signs the player out", async () => {
  const roads = [
    { name: "check", answers: { check: { error: "login" } }, act: async () => {} },
    { name: "players", answers: { players: { error: "login" } }, act: async () => {} },
    { name: "play", answers: { play: { error: "login" } }, act: (page) => page.click("#play") },
    { name: "update-done", answers: {}, act: (page) => emit(page, "update-done", { ok: false, error: "login" }) },
  ];
  for (const road of roads) {
    const { page, close } = await env.open({ ...BASE, ...road.answers });
    try {
      await road.act(page);
      await idle(page);
      assert.equal(await page.getAttribute("#parchment", "data-view"), "login", road.name);
      assert.ok((await calls(page, "logout")).length >= 1, road.name);
      assert.equal(await text(page, "#message"), "", `${road.name}: no message`);
      if (road.name === "update-done") assert.equal((await calls(page, "check")).length, 1, "no new check after a login failure");
    } finally {
      await close();
    }
  }
});

const CODES = ["wrong", "locked", "offline", "login", "running", "busy", "ports", "bridge", "spawn", "outdated", "folder"];

test("every error code shows its own word in both languages; other texts follow a prefix", async () => {
  for (const lang of ["pt", "en"]) {
    const { page, close } = await env.open({ ...BASE, boot: { value: { ...SIGNED_IN, lang } }, check: { value: { ...CURRENT, current: false } } });
    try {
      // the repair button shows the launcher's refusal of "update" as it comes, with no prefix
      await page.click(".nav[data-view=config]");
      for (const code of [...CODES, "server", "disk on fire"]) {
        await setAnswer(page, "update", { error: code });
        await page.click("#do-repair");
        await idle(page);
        const expected = CODES.includes(code) ? WORDS[lang][`err_${code}`] : `${WORDS[lang].err_generic} ${code}`;
        assert.equal(await text(page, "#message"), expected, `${lang} ${code}`);
        assert.equal((await bar(page)).disabled, false, "the refused update leaves the update state");
      }
      // a failed update: own word alone, otherwise behind the failed-update word
      await emit(page, "update-done", { ok: false, error: "running" });
      assert.equal(await text(page, "#message"), WORDS[lang].err_running);
      await emit(page, "update-done", { ok: false, error: "offline" });
      assert.equal(await text(page, "#message"), WORDS[lang].err_offline);
      await emit(page, "update-done", { ok: false, error: "disk full" });
      assert.equal(await text(page, "#message"), `${WORDS[lang].update_failed} disk full`);
      await emit(page, "update-done", { ok: false, error: "server" });
      assert.equal(await text(page, "#message"), `${WORDS[lang].update_failed} server`);
    } finally {
      await close();
    }
  }
  assert.equal(WORDS.pt.err_offline, "Sem conexão com o servidor.");
  assert.equal(WORDS.en.err_generic, "Something went wrong:");
});

test("a message stays until 9 seconds after the latest one, and a change of language leaves it alone", async () => {
  const { page, close } = await env.open({ ...BASE, update: { error: "busy" } }, { clock: true });
  try {
    await page.click(".nav[data-view=config]");
    await page.click("#do-repair");
    assert.equal(await text(page, "#message"), "A download is already running.");
    await page.clock.runFor(5000);
    await setAnswer(page, "update", { error: "server" });
    await page.click("#do-repair");
    assert.equal(await text(page, "#message"), "Something went wrong: server");
    await page.click("[data-lang=pt]");
    assert.equal(await text(page, "#message"), "Something went wrong: server");
    await page.clock.runFor(8999);
    assert.equal(await text(page, "#message"), "Something went wrong: server");
    await page.clock.runFor(1);
    assert.equal(await text(page, "#message"), "");
  } finally {
    await close();
  }
});

test("views: plates open their view once, the back plate walks back, titles follow", async () => {
  const { page, close } = await env.open(BASE);
  try {
    const state = () =>
      page.evaluate(() => ({
        view: document.getElementById("parchment").dataset.view,
        active: [...document.querySelectorAll(".nav.active")].map((p) => p.dataset.view),
        title: document.querySelector("#panel-title span").textContent,
        shown: [...document.querySelectorAll(".view")].filter((v) => !v.hidden).map((v) => v.id),
      }));
    assert.deepEqual(await state(), { view: "jogo", active: ["jogo"], title: "NEWS & UPDATES", shown: ["view-news"] });
    await page.click(".nav[data-view=jogo]");
    await page.click(".nav[data-view=noticias]");
    await page.click(".nav[data-view=noticias]");
    await page.click(".nav[data-view=config]");
    assert.deepEqual(await state(), { view: "config", active: ["config"], title: "SETTINGS", shown: ["view-config"] });
    await page.click(".nav[data-back]");
    assert.deepEqual(await state(), { view: "noticias", active: ["noticias"], title: "NEWS & UPDATES", shown: ["view-news"] });
    await page.click(".nav[data-back]");
    assert.equal((await state()).view, "jogo");
    await page.click(".nav[data-back]");
    assert.equal((await state()).view, "jogo", "an empty history changes nothing");
  } finally {
    await close();
  }
});

test("choosing a language rewrites every word at once and is stored; the performance choice too", async () => {
  const { page, close } = await env.open({
    ...BASE,
    status: { value: { realm: false } },
    players: { value: { players: [{ account: "Bram", state: "ingame", zone: "bastion" }] } },
  });
  try {
    await page.click(".nav[data-view=config]");
    await page.click("[data-lang=pt]");
    assert.deepEqual(await calls(page, "set_lang"), [{ lang: "pt" }]);
    const words = () =>
      page.evaluate(() => ({
        lang: document.documentElement.lang,
        plates: [...document.querySelectorAll(".nav .squeeze")].map((s) => s.textContent),
        title: document.querySelector("#panel-title span").textContent,
        friends: document.querySelector("#friends h2").textContent,
        repair: document.getElementById("do-repair").textContent,
        hint: document.getElementById("performance-label").title,
        about: document.getElementById("about").textContent,
        friend: document.querySelector("#friends-list small").textContent,
        realm: document.getElementById("realm-state").textContent,
        on: [...document.querySelectorAll(".choice.on")].map((b) => b.textContent),
        progress: document.getElementById("progress-label").textContent,
        play: document.getElementById("play-label").textContent,
        status: document.getElementById("status-text").textContent,
      }));
    assert.deepEqual(await words(), {
      lang: "pt",
      plates: ["JOGO", "NOTÍCIAS", "LOJA", "COMUNIDADE", "CONFIGURAÇÕES", "VOLTAR"],
      title: "CONFIGURAÇÕES",
      friends: "AMIGOS",
      repair: "Verificar e reparar arquivos",
      hint: WORDS.pt.perf_hint,
      about: "Launcher 0.1.2",
      friend: "Em Jogo · Iron Bastion",
      realm: "● Reino offline",
      on: ["Português", "Desligado"],
      progress: "100% PRONTO",
      play: "JOGAR",
      status: "VERSÃO 1.2.0 - JOGO ATUALIZADO",
    });
    await page.click("[data-perf=on]");
    assert.deepEqual(await calls(page, "set_performance"), [{ on: true }]);
    await page.click("[data-lang=en]");
    const en = await words();
    assert.deepEqual(en.plates, ["GAME", "NEWS", "SHOP", "COMMUNITY", "SETTINGS", "BACK"]);
    assert.deepEqual(en.on, ["English", "On"]);
    assert.equal(en.friend, "In Game · Iron Bastion");
    assert.equal(en.realm, "● Realm offline");
    assert.equal(en.status, "VERSION 1.2.0 - GAME UP TO DATE");
    // every data-t of the document names a word of both tables
    const keys = await page.evaluate(() => [...document.querySelectorAll("[data-t]")].map((e) => e.dataset.t));
    assert.equal(keys.length, 23);
    for (const key of keys) assert.ok(key in WORDS.pt && key in WORDS.en, key);
    assert.deepEqual(Object.keys(WORDS.pt), Object.keys(WORDS.en));
    assert.equal(Object.keys(WORDS.pt).length, 67);
  } finally {
    await close();
  }
});

test("links open the configured addresses; a missing one does nothing", async () => {
  const { page, close } = await env.open({ ...BASE, config: { value: { discord: "https://chat.example/x", site: "https://play.example" } } });
  try {
    await page.click(".nav[data-link=shop]");
    await page.click(".nav[data-link=discord]");
    await page.click(".nav[data-view=config]");
    await page.click("#do-logout");
    await page.click("[data-link=register]");
    await idle(page);
    assert.deepEqual(await calls(page, "open_url"), [{ url: "https://chat.example/x" }, { url: "https://play.example/#beta" }]);
    assert.equal(page.url().endsWith("/index.html"), true, "the link's own navigation is cancelled");
  } finally {
    await close();
  }
  // Until the site answers, the links lead to the site the launcher talks to, as its boot
  // snapshot names it (here one moved by MARROWGATE_SITE).
  const defaults = await env.open({ ...BASE, boot: { value: { ...SIGNED_IN, site: "http://127.0.0.1:8808" } }, config: { error: "offline" } });
  try {
    await defaults.page.click(".nav[data-link=shop]");
    await defaults.page.click(".nav[data-link=discord]");
    await defaults.page.click(".nav[data-view=config]");
    await defaults.page.click("#do-logout");
    await defaults.page.click("[data-link=register]");
    const urls = (await calls(defaults.page, "open_url")).map((c) => c.url);
    assert.deepEqual(urls, ["http://127.0.0.1:8808/discord", "http://127.0.0.1:8808/#beta"]);
  } finally {
    await defaults.close();
  }
});

test("the folder button stores a chosen folder and checks again; a refusal is shown; the open buttons name their folder", async () => {
  const { page, close } = await env.open({ ...BASE, pick_install_dir: { value: "/srv/games/marrowgate" } });
  try {
    await page.click(".nav[data-view=config]");
    await page.click("#folder-change");
    await idle(page);
    assert.equal(await text(page, "#folder-path"), "/srv/games/marrowgate");
    assert.equal((await calls(page, "check")).length, 2);
    await setAnswer(page, "pick_install_dir", { value: null });
    await page.click("#folder-change");
    await idle(page);
    assert.equal(await text(page, "#folder-path"), "/srv/games/marrowgate");
    await setAnswer(page, "pick_install_dir", { error: "busy" });
    await page.click("#folder-change");
    await idle(page);
    assert.equal(await text(page, "#message"), "A download is already running.");
    await page.click("#do-logs");
    await page.click("#do-folder");
    assert.deepEqual(await calls(page, "open_folder"), [{ which: "logs" }, { which: "game" }]);
  } finally {
    await close();
  }
});
