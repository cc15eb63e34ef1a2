// The message line in every view and both languages: its last line stands where a one-line message
// stands, a longer message grows upwards, and nothing it would lie on stays under it. Pictures go to
// $MG_UI_SHOTS (default /tmp/marrowgate-ui-shots).
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SHOTS, SIGNED_IN, CURRENT, text } from "./harness.mjs";
import { WORDS } from "../../ui/i18n.js";

const env = sharedSetup({ shots: true });

// The third entry has the dark picture and a body of four lines, the most the game view shows.
const NEWS = [
  { image: "thumb_1", title: { pt: "O Portão de Marrow se abre", en: "The Marrow Gate opens" }, body: { pt: "A temporada de cinzas começa hoje.", en: "The season of ash begins today." } },
  { image: "thumb_2", title: { pt: "A Cripta desperta", en: "The Crypt awakens" }, body: { pt: "Os mortos da Cripta voltaram a andar.", en: "The dead of the Crypt walk again." } },
  { image: "thumb_3", title: { pt: "Torneio de duelistas", en: "Duelists' tournament" }, body: { pt: "Inscrições abertas até domingo no Bastião de Ferro, com prêmios para os três primeiros e uma taça forjada na fornalha.", en: "Sign up until Sunday at the Iron Bastion, with prizes for the first three and a cup forged in the furnace that never cools." } },
];

function answers(lang) {
  return {
    boot: { value: { ...SIGNED_IN, lang }, afterFonts: true },
    status: { value: { realm: true, online: 3 } },
    check: { value: CURRENT },
    players: { value: { players: [] } },
    news: { value: NEWS },
    play: [{ error: "offline" }, { error: "ports" }, { error: `disk full: ${"chunks/6f3c1d0e9a4b7c2d58e1f0a9b3c7d2e4/".repeat(6)}` }],
  };
}

// Boxes in design pixels (the stage is drawn at its design size here).
const boxes = (page) =>
  page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    const message = document.getElementById("message");
    const view = [...document.querySelectorAll(".view")].find((v) => !v.hidden);
    return {
      message: box(message),
      lines: Math.round(message.getBoundingClientRect().height / parseFloat(getComputedStyle(message).lineHeight)),
      view: box(view),
      entries: [...document.querySelectorAll("#news-list > li")].map((li) => ({
        shown: !li.hidden,
        parts: [...li.querySelectorAll(".thumb, :scope > div")].map(box),
      })),
    };
  });

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

async function pictures(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const pending = [...document.images].filter((img) => !img.complete);
    await Promise.all(pending.map((img) => new Promise((resolve) => (img.onload = img.onerror = resolve))));
  });
}

test("a message never lies on what the view shows, in every view and both languages", async () => {
  for (const lang of ["pt", "en"]) {
    const { page, close } = await env.open(answers(lang), { clock: true });
    try {
      await pictures(page);
      // One line at 696, 516; two ("ports") and three (a long error) keep their last line there and
      // grow upwards. The entries it would lie on give way until it clears.
      let seen;
      for (const [code, lines] of [["offline", 1], ["ports", 2], ["disk", 3]]) {
        await page.click("#play");
        await page.waitForFunction((c) => document.getElementById("message").textContent.includes(c), code === "offline" ? WORDS[lang].err_offline : code === "ports" ? "7777" : "disk", { polling: 20 });
        seen = await boxes(page);
        assert.equal(seen.lines, lines, `${lang} ${code}: ${await text(page, "#message")}`);
        assert.ok(Math.abs(seen.message.bottom - (516 + 16.25)) < 0.5 && Math.abs(seen.message.left - 696) < 0.5, `${lang} ${code}: ${JSON.stringify(seen.message)}`);
        const shown = seen.entries.filter((e) => e.shown);
        assert.equal(shown.length, 2, `${lang} ${code}`);
        for (const entry of shown) {
          for (const part of entry.parts) assert.ok(!overlaps(part, seen.message), `${lang} ${code}: ${JSON.stringify(part)} under ${JSON.stringify(seen.message)}`);
        }
        if (code !== "disk") await page.screenshot({ path: `${SHOTS}/message-jogo-${code}-${lang}.png` });

        // The scrolling views end above it.
        for (const view of ["noticias", "config"]) {
          await page.click(`.nav[data-view=${view}]`);
          seen = await boxes(page);
          assert.ok(seen.view.bottom <= seen.message.top + 0.5, `${lang} ${code} ${view}: view ends at ${seen.view.bottom}, message starts at ${seen.message.top}`);
        }
        await page.click(".nav[data-view=jogo]");
        assert.equal((await boxes(page)).entries.filter((e) => e.shown).length, 2, `${lang} ${code}: back in the game view`);
      }

      // Cleared: the game view has its three entries again, and the settings view its full height.
      await page.clock.runFor(9000);
      seen = await boxes(page);
      assert.equal(await text(page, "#message"), "");
      assert.deepEqual(seen.entries.map((e) => e.shown), [true, true, true]);
      await page.click(".nav[data-view=config]");
      assert.ok(Math.abs((await boxes(page)).view.bottom - 513) < 0.5);
    } finally {
      await close();
    }
  }
});
