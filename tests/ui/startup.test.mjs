// Start-up: the order of subscriptions, commands and window operations, the language choice, the
// two refresh timers, the launcher's self-update notice, and a failed start-up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SIGNED_IN, CURRENT, log, calls, text, bar, idle } from "./harness.mjs";

const env = sharedSetup();

const SIGNED_IN_ANSWERS = {
  boot: { value: SIGNED_IN },
  config: { value: { discord: "https://chat.example/invite", shop: "https://shop.example", site: "https://marrowgate.quillfen.com" } },
  news: { value: [{ image: "thumb_2", title: "Gate", body: "Open" }] },
  status: { value: { realm: true, online: 12 } },
  check: { value: CURRENT },
  players: { value: { players: [] } },
  launcher_update: { value: null },
};

test("start-up subscribes, boots, draws, shows the window, then refreshes and asks for a newer launcher", async () => {
  const { page, errors, close } = await env.open(SIGNED_IN_ANSWERS);
  try {
    assert.deepEqual(await log(page), [
      "listen:progress",
      "listen:update-done",
      "listen:game",
      "boot",
      "win.show",
      "client_log",
      "config",
      "news",
      "status",
      "check",
      "players",
      "launcher_update",
      "win.show",
    ]);
    assert.deepEqual(await calls(page, "client_log"), [{ line: "shown 1376x768" }]);
    // drawn from the snapshot in its language
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await text(page, ".nav[data-view=jogo] .squeeze"), "GAME");
    assert.equal(await text(page, "#panel-title span"), "NEWS & UPDATES");
    assert.equal(await text(page, "#realm-state"), "● Realm online · 12 players");
    assert.equal(await text(page, "#about"), "Launcher 0.1.2");
    assert.equal(await text(page, "#folder-path"), SIGNED_IN.install_dir);
    assert.deepEqual(await bar(page), {
      progress: "100% READY",
      fill: 100,
      status: "VERSION 1.2.0 - GAME UP TO DATE",
      size: "",
      play: "PLAY",
      check: true,
      disabled: false,
      cancel: false,
    });
    assert.equal(await page.locator("#news-list li").count(), 1);
    assert.equal(await page.locator("#news-list img").getAttribute("src"), "art/thumb_2.png");
    const violations = await page.evaluate(() => window.__bridge.violations);
    assert.deepEqual(violations, [], "the page runs under its security policy");
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test("without an account the page shows the sign-in view and makes no check or players call", async () => {
  const { page, close } = await env.open({ ...SIGNED_IN_ANSWERS, boot: { value: { ...SIGNED_IN, account: null } } });
  try {
    const entries = await log(page);
    assert.ok(!entries.includes("check") && !entries.includes("players"), entries.join());
    assert.ok(entries.includes("status"));
    assert.equal(await page.getAttribute("#parchment", "data-view"), "login");
    assert.equal(await page.locator("#view-login").isVisible(), true);
    assert.equal(await page.locator("#view-news").isHidden(), true);
    assert.equal(await page.locator(".nav.active").count(), 0);
    assert.equal(await text(page, "#panel-title span"), "ENTER THE REALM");
    assert.equal(await text(page, "#friends-list"), "Log in to see who walks the realm.");
    assert.deepEqual(await bar(page), {
      progress: "",
      fill: 0,
      status: "",
      size: "",
      play: "LOG IN",
      check: false,
      disabled: false,
      cancel: false,
    });
  } finally {
    await close();
  }
});

test("an unset language follows the browser's language tag and is not stored", async () => {
  const cases = [
    { stored: "", locale: "pt-BR", lang: "pt" },
    { stored: "", locale: "PT", lang: "pt" },
    { stored: "", locale: "en-GB", lang: "en" },
    { stored: "", locale: "de-DE", lang: "en" },
    { stored: "pt", locale: "en-US", lang: "pt" },
    { stored: "en", locale: "pt-BR", lang: "en" },
  ];
  for (const { stored, locale, lang } of cases) {
    const { page, close } = await env.open({ ...SIGNED_IN_ANSWERS, boot: { value: { ...SIGNED_IN, lang: stored } } }, { locale });
    try {
      assert.equal(await page.getAttribute("html", "lang"), lang, `${stored}/${locale}`);
      assert.equal(await text(page, "[data-t=nav_noticias]"), lang === "pt" ? "NOTÍCIAS" : "NEWS");
      assert.deepEqual(await calls(page, "set_lang"), []);
    } finally {
      await close();
    }
  }
});

test("the friends and realm refreshes repeat every 30 seconds, with or without an account", async () => {
  for (const account of ["Ayla", null]) {
    const { page, close } = await env.open({ ...SIGNED_IN_ANSWERS, boot: { value: { ...SIGNED_IN, account } } }, { clock: true });
    try {
      const count = async (cmd) => (await log(page)).filter((entry) => entry === cmd).length;
      const first = { status: await count("status"), players: await count("players") };
      await page.clock.runFor(29_999);
      assert.equal(await count("status"), first.status);
      await page.clock.runFor(1);
      assert.equal(await count("status"), first.status + 1);
      assert.equal(await count("players"), account ? first.players + 1 : 0);
      await page.clock.runFor(60_000);
      assert.equal(await count("status"), first.status + 3);
      assert.equal(await count("check"), account ? 1 : 0, "the check is not repeated by a timer");
    } finally {
      await close();
    }
  }
});

test("a newer launcher is announced in the status line and installed; an install failure is shown", async () => {
  const { page, close } = await env.open({
    ...SIGNED_IN_ANSWERS,
    check: { hold: true },
    launcher_update: { value: "0.2.0" },
    launcher_install: { error: "offline" },
  });
  try {
    assert.equal(await text(page, "#status-text"), "Updating the launcher... 0.2.0");
    assert.equal((await calls(page, "launcher_install")).length, 1);
    assert.equal(await text(page, "#message"), "Cannot reach the server.");
  } finally {
    await close();
  }
  for (const answer of [{ value: null }, { error: "offline" }]) {
    const other = await env.open({ ...SIGNED_IN_ANSWERS, check: { hold: true }, launcher_update: answer });
    try {
      assert.equal(await text(other.page, "#status-text"), "");
      assert.equal(await text(other.page, "#message"), "");
      assert.deepEqual(await calls(other.page, "launcher_install"), []);
    } finally {
      await other.close();
    }
  }
});

test("a failed boot is reported, the window is shown, and nothing else starts", async () => {
  const { page, close } = await env.open({ boot: { error: "broken" } }, { wait: false });
  try {
    await page.waitForFunction(() => window.__bridge.log.includes("win.show"), null, { polling: 20 });
    await idle(page);
    assert.deepEqual(await log(page), ["listen:progress", "listen:update-done", "listen:game", "boot", "client_log", "win.show"]);
    assert.deepEqual(await calls(page, "client_log"), [{ line: "boot: broken" }]);
    assert.equal(await text(page, "[data-t=nav_jogo]"), "", "no word is written");
    assert.equal(await page.evaluate(() => document.getElementById("stage").style.transform), "");
  } finally {
    await close();
  }
});

test("script failures and unhandled rejections reach the launcher's log", async () => {
  const { page, close } = await env.open({ ...SIGNED_IN_ANSWERS, "win.minimize": { error: "nope" }, open_url: { error: "url" } });
  try {
    await page.click("#win-min");
    await page.click(".nav[data-link=shop]");
    await idle(page);
    const lines = (await calls(page, "client_log")).map((c) => c.line);
    assert.ok(lines.includes("unhandled: nope"), lines.join(" | "));
    assert.ok(lines.includes("unhandled: url"), lines.join(" | "));
    assert.equal(await text(page, "#message"), "", "nothing is shown");
    await page.evaluate(() => setTimeout(() => {
      throw new Error("kaboom");
    }, 0));
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === "client_log" && /kaboom @ /.test(c.args.line)), null, { polling: 20 });
  } finally {
    await close();
  }
});
