// The page's type where none of its book faces is installed (a stock Linux desktop): the running
// texts take the page's own book face with Palatino's widths, the settings rows keep their
// designed measure in both languages, every mark of the bottom bar is drawn in Cinzel, and a long
// message wraps inside its box. Pictures go to $MG_UI_SHOTS (default /tmp/marrowgate-ui-shots).
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SHOTS, SIGNED_IN, emit, idle } from "./harness.mjs";

const env = sharedSetup({ shots: true });

const OLDER = { latest: "1.2.0", build: 7, installed: { version: "1.1.3", build: 6 }, current: false, size: 0 };

function answers(lang) {
  return {
    boot: { value: { ...SIGNED_IN, lang, install_dir: "/home/ayla/.local/share/com.quillfen.marrowgate/games/marrowgate/live" }, afterFonts: true },
    status: { value: { realm: true, online: 42 } },
    check: { value: OLDER },
    players: { value: { players: [{ account: "Bram", state: "ingame", zone: "bloodmire", hero: { class: "barbarian" } }] } },
    news: { value: [] },
  };
}

async function settled(page) {
  await page.evaluate(async () => {
    await document.fonts.load("13px 'TeX Gyre Pagella'");
    await document.fonts.load("italic 13px 'TeX Gyre Pagella'");
    await document.fonts.load("600 13px 'TeX Gyre Pagella'");
    await document.fonts.ready;
  });
  await page.waitForTimeout(400);
}

// The faces Chromium drew an element's own text with, from the browser's protocol. A text changed
// a moment ago has no faces until the page has laid it out again, which a busy machine may take a
// while to do: it is asked again until it has some (or a minute has passed).
async function facesOf(page, selector) {
  const end = Date.now() + 60000;
  for (;;) {
    const cdp = await page.context().newCDPSession(page);
    try {
      await cdp.send("DOM.enable");
      await cdp.send("CSS.enable");
      const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      if (fonts.length > 0 || Date.now() > end) return fonts.map((f) => f.familyName);
    } finally {
      await cdp.detach();
    }
    await page.waitForTimeout(100);
  }
}

test("the running texts use the page's own book face and every bar mark is in Cinzel", async () => {
  const { page, close, errors } = await env.open(answers("pt"));
  try {
    await settled(page);
    for (const selector of ["#realm-state", ".friend small", ".friend b"]) {
      assert.deepEqual(await facesOf(page, selector), ["TeX Gyre Pagella"], selector);
    }
    await page.click(".nav[data-view=config]");
    await settled(page);
    for (const selector of [".choice.on", "#about"]) {
      assert.deepEqual(await facesOf(page, selector), ["TeX Gyre Pagella"], selector);
    }
    await page.click("#do-logout");
    await settled(page);
    assert.deepEqual(await facesOf(page, ".hint a"), ["TeX Gyre Pagella"], "the hint's link");
    assert.deepEqual(await facesOf(page, ".hint span"), ["TeX Gyre Pagella"], "the hint");
    // "VERSÃO 1.1.3 → 1.2.0": the arrow too comes from Cinzel, not from a fallback face.
    await page.evaluate(() => (document.getElementById("status-text").textContent = "VERSÃO 1.1.3 → 1.2.0"));
    assert.deepEqual(await facesOf(page, "#status-text"), ["Cinzel"]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test("the settings rows keep their measure in both languages", async () => {
  for (const lang of ["pt", "en"]) {
    const { page, close } = await env.open(answers(lang));
    try {
      await page.click(".nav[data-view=config]");
      await settled(page);
      await page.screenshot({ path: `${SHOTS}/type-config-${lang}.png` });
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll("#view-config .row:not(.column)")].map((row) => {
          const caption = row.firstElementChild;
          const style = getComputedStyle(caption);
          return {
            text: caption.textContent,
            height: caption.getBoundingClientRect().height,
            fontSize: parseFloat(style.fontSize),
            overflow: row.scrollWidth - row.clientWidth,
          };
        }),
      );
      for (const row of rows) {
        // A caption on one line stands well under twice its font size.
        assert.ok(row.height < 1.6 * row.fontSize, `${lang} "${row.text}" wraps: ${row.height}px`);
        assert.ok(row.overflow <= 0, `${lang} "${row.text}" row overflows by ${row.overflow}px`);
      }
      // The about line's letters (its line less the half-leading) stand whole inside the view.
      const { about, view } = await page.evaluate(() => {
        const el = document.getElementById("about");
        const style = getComputedStyle(el);
        const half = (parseFloat(style.lineHeight) - parseFloat(style.fontSize)) / 2;
        const r = el.getBoundingClientRect();
        const v = document.getElementById("view-config").getBoundingClientRect();
        return { about: { top: r.top + half, bottom: r.bottom - half }, view: { top: v.top, bottom: v.bottom } };
      });
      assert.ok(about.top >= view.top && about.bottom <= view.bottom, `${lang} about line ${JSON.stringify(about)} in ${JSON.stringify(view)}`);
    } finally {
      await close();
    }
  }
});

test("a long message wraps inside its box", async () => {
  const { page, close } = await env.open(answers("pt"));
  try {
    await page.click("#play");
    await idle(page);
    const error = "chunks/6f/6f3c1d0e9a4b7c2d58e1f0a9b3c7d2e4f6a8b0c1d3e5f7a9b1c3d5e7f9a1b3c5.zst: HTTP 404";
    await emit(page, "update-done", { ok: false, error });
    await settled(page);
    await page.screenshot({ path: `${SHOTS}/type-long-message.png` });
    const { message, parchment, text } = await page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      };
      const el = document.getElementById("message");
      return { message: { ...box(el), scroll: el.scrollWidth, client: el.clientWidth }, parchment: box(document.getElementById("parchment")), text: el.textContent };
    });
    assert.equal(text, `A atualização falhou. ${error}`);
    assert.ok(message.scroll <= message.client, `the message runs ${message.scroll - message.client}px out of its box`);
    assert.ok(message.left >= parchment.left && message.right <= parchment.right, JSON.stringify({ message, parchment }));
    assert.ok(message.top >= parchment.top && message.bottom <= parchment.bottom, JSON.stringify({ message, parchment }));
    // Its last line stays where a one-line message stands.
    assert.ok(Math.abs(message.bottom - (110 + 406 + 16.25)) < 0.5, `bottom ${message.bottom}`);
  } finally {
    await close();
  }
});
