// The bottom bar and the play button through install, update, repair, cancel and a game session.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SIGNED_IN, CURRENT, calls, bar, idle, setAnswer, emit, text } from "./harness.mjs";

const env = sharedSetup();

const MB = 1048576;
const FRESH = { latest: "1.2.0", build: 7, installed: null, current: false, size: 1610612736 };
const OLDER = { latest: "1.2.0", build: 7, installed: { version: "1.1.3", build: 6 }, current: false, size: 0 };
const BASE = {
  boot: { value: SIGNED_IN },
  status: { value: { realm: true, online: 1 } },
  players: { value: { players: [] } },
  news: { value: [] },
};

test("a whole install: every phase's label, fill, size and speed, then the current copy", async () => {
  const { page, close } = await env.open({ ...BASE, check: { value: FRESH } }, { clock: true });
  try {
    assert.deepEqual(await bar(page), {
      progress: "GAME NOT INSTALLED",
      fill: 0,
      status: "VERSION 1.2.0",
      size: "1,536.0 MB",
      play: "INSTALL",
      check: false,
      disabled: false,
      cancel: false,
    });
    await page.click("#play");
    assert.deepEqual(await calls(page, "update"), [{ repair: false }]);
    assert.deepEqual(await bar(page), {
      progress: "CHECKING...",
      fill: 0,
      status: "",
      size: "",
      play: "WAIT",
      check: false,
      disabled: true,
      cancel: true,
    });
    const road = [
      [{ phase: "checking", done: 50, total: 200 }, "CHECKING... 25%", 25, ""],
      [{ phase: "downloading", done: 0, total: 1205 * MB }, "DOWNLOADING 0%", 0, "0.0 MB / 1,205.0 MB"],
      // 300 ms after the first sample: too soon for a rate
      [{ phase: "downloading", done: MB / 2, total: 1205 * MB, wait: 300 }, "DOWNLOADING 0%", (50 / 1205), "0.5 MB / 1,205.0 MB"],
      // 500 ms after the first sample, 1 MiB further: 2 MiB/s
      [{ phase: "downloading", done: MB, total: 1205 * MB, wait: 200 }, "DOWNLOADING 0%", (100 / 1205), "1.0 MB / 1,205.0 MB · 2.0 MB/s"],
      // the next sample of 4 MiB/s is averaged in: 0.7 * 2 + 0.3 * 4
      [{ phase: "downloading", done: 3 * MB, total: 1205 * MB, wait: 500 }, "DOWNLOADING 0%", (300 / 1205), "3.0 MB / 1,205.0 MB · 2.6 MB/s"],
      [{ phase: "downloading", done: 512 * MB, total: 1205 * MB, wait: 100 }, "DOWNLOADING 42%", (51200 / 1205), "512.0 MB / 1,205.0 MB · 2.6 MB/s"],
      [{ phase: "verifying", done: 17, total: 40 }, "VERIFYING 42%", 42.5, ""],
      [{ phase: "installing", done: 3, total: 4 }, "INSTALLING", 75, ""],
      [{ phase: "done", done: 1, total: 1 }, "100% READY", 100, ""],
    ];
    for (const [payload, progress, fill, size] of road) {
      if (payload.wait) await page.clock.runFor(payload.wait);
      const { wait, ...body } = payload;
      await emit(page, "progress", body);
      const now = await bar(page);
      assert.equal(now.progress, progress, JSON.stringify(body));
      assert.ok(Math.abs(now.fill - fill) < 0.006, `${JSON.stringify(body)}: fill ${now.fill} vs ${fill}`);
      assert.equal(now.size, size, JSON.stringify(body));
      assert.equal(now.status, "VERSION 1.2.0");
      assert.equal(now.play, "WAIT");
      assert.equal(now.disabled, true);
    }
    await setAnswer(page, "check", { value: CURRENT });
    await emit(page, "update-done", { ok: true, version: "1.2.0" });
    await idle(page);
    assert.equal((await calls(page, "check")).length, 2);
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
  } finally {
    await close();
  }
});

test("sizes and speeds use the number format of the language", async () => {
  const { page, close } = await env.open({ ...BASE, boot: { value: { ...SIGNED_IN, lang: "pt" } }, check: { value: FRESH } });
  try {
    assert.equal((await bar(page)).size, "1.536,0 MB");
    assert.equal((await bar(page)).progress, "JOGO NÃO INSTALADO");
    await page.click(".nav[data-view=config]");
    await page.click("[data-lang=en]");
    assert.equal((await bar(page)).size, "1,536.0 MB");
    await page.click("[data-lang=pt]");
    await page.click("#play");
    await emit(page, "progress", { phase: "downloading", done: 0, total: 1205 * MB });
    assert.equal((await bar(page)).size, "0,0 MB / 1.205,0 MB");
    assert.equal((await bar(page)).progress, "BAIXANDO 0%");
    assert.equal((await bar(page)).status, "VERSÃO 1.2.0");
  } finally {
    await close();
  }
});

test("an older copy offers the update; without a check result play starts an update; a size of 0 shows nothing", async () => {
  const { page, close } = await env.open({ ...BASE, check: { value: OLDER } });
  try {
    const now = await bar(page);
    assert.equal(now.progress, "UPDATE AVAILABLE");
    assert.equal(now.status, "VERSION 1.1.3 → 1.2.0");
    assert.equal(now.play, "UPDATE");
    assert.equal(now.size, "");
  } finally {
    await close();
  }
  // A paused clock: the message would go 9 s after it showed, sooner than a busy machine reads it.
  const failed = await env.open({ ...BASE, check: { error: "server" } }, { clock: true });
  try {
    assert.equal((await bar(failed.page)).progress, "CHECKING...");
    assert.equal((await bar(failed.page)).play, "PLAY");
    assert.equal(await text(failed.page, "#message"), "Something went wrong: server");
    await failed.page.click("#play");
    assert.deepEqual(await calls(failed.page, "update"), [{ repair: false }]);
    assert.deepEqual(await calls(failed.page, "play"), []);
    // no progress yet and no check result: the status line is the bare word
    await emit(failed.page, "progress", { phase: "checking", done: 0, total: 0 });
    assert.equal((await bar(failed.page)).status, "VERSION ");
    assert.equal((await bar(failed.page)).progress, "CHECKING... 0%");
  } finally {
    await failed.close();
  }
  const empty = await env.open({ ...BASE, check: { value: { ...FRESH, installed: { version: "", build: 0 }, size: 0 } } });
  try {
    assert.equal((await bar(empty.page)).play, "INSTALL", "an installed copy without a version counts as none");
    assert.equal((await bar(empty.page)).size, "");
  } finally {
    await empty.close();
  }
});

test("repair asks for a hashing update once; cancel ends the update state and checks again", async () => {
  const { page, close } = await env.open({ ...BASE, check: { value: CURRENT } });
  try {
    await page.click(".nav[data-view=config]");
    assert.equal(await page.isHidden("#do-cancel"), true);
    await page.click("#do-repair");
    await page.click("#do-repair");
    assert.equal((await bar(page)).disabled, true);
    await page.click("#play", { force: true });
    assert.deepEqual(await calls(page, "update"), [{ repair: true }], "a shown update stops a second one and play");
    assert.deepEqual(await calls(page, "play"), []);
    assert.equal(await page.isVisible("#do-cancel"), true);
    await emit(page, "progress", { phase: "downloading", done: 10, total: 20 });
    await page.click("#do-cancel");
    await idle(page);
    assert.deepEqual(await calls(page, "cancel_update"), [null]);
    assert.equal((await calls(page, "check")).length, 2);
    assert.equal(await page.isHidden("#do-cancel"), true);
    const now = await bar(page);
    assert.equal(now.play, "PLAY");
    assert.equal(now.disabled, false);
    assert.equal(now.progress, "100% READY");
    // a late progress event lands unseen
    await emit(page, "progress", { phase: "downloading", done: 15, total: 20 });
    assert.equal((await bar(page)).progress, "100% READY");
  } finally {
    await close();
  }
});

test("the game event: playing while it runs, friends refreshed, play again after it ends", async () => {
  const { page, close } = await env.open({ ...BASE, check: { value: CURRENT } });
  try {
    await page.click("#play");
    assert.deepEqual(await calls(page, "play"), [null]);
    const players = (await calls(page, "players")).length;
    await emit(page, "game", { running: true });
    await idle(page);
    assert.deepEqual(await bar(page), {
      progress: "100% READY",
      fill: 100,
      status: "THE GAME IS OPEN",
      size: "",
      play: "PLAYING",
      check: true,
      disabled: true,
      cancel: false,
    });
    assert.equal((await calls(page, "players")).length, players + 1);
    await page.click("#play", { force: true });
    assert.equal((await calls(page, "play")).length, 1);
    await emit(page, "game", { running: false, code: 0 });
    await idle(page);
    assert.equal((await bar(page)).play, "PLAY");
    assert.equal((await bar(page)).disabled, false);
    assert.equal((await calls(page, "players")).length, players + 2);
  } finally {
    await close();
  }
  const signedOut = await env.open({ ...BASE, boot: { value: { ...SIGNED_IN, account: null, running: true } } });
  try {
    assert.deepEqual(await bar(signedOut.page), {
      progress: "",
      fill: 0,
      status: "THE GAME IS OPEN",
      size: "",
      play: "PLAYING",
      check: false,
      disabled: true,
      cancel: false,
    });
  } finally {
    await signedOut.close();
  }
});

test("play refusals: outdated checks again silently, other codes are shown", async () => {
  const { page, close } = await env.open({ ...BASE, check: { value: CURRENT }, play: { error: "outdated" } });
  try {
    await setAnswer(page, "check", { value: OLDER });
    await page.click("#play");
    await idle(page);
    assert.equal(await text(page, "#message"), "");
    assert.equal((await bar(page)).play, "UPDATE");
    await setAnswer(page, "check", { value: CURRENT });
    await emit(page, "update-done", { ok: true, version: "1.2.0" });
    await idle(page);
    assert.equal((await bar(page)).play, "PLAY");
    for (const [code, message] of [
      ["ports", "Ports 7777-7806 are taken on this PC (another game or server open?)."],
      ["spawn", "Could not start the game."],
      ["bridge", "Could not open the connection to the realm."],
      ["running", "Close the game first."],
      ["ticket refused", "Something went wrong: ticket refused"],
    ]) {
      await setAnswer(page, "play", { error: code });
      await page.click("#play");
      await idle(page);
      assert.equal(await text(page, "#message"), message, code);
    }
  } finally {
    await close();
  }
});
