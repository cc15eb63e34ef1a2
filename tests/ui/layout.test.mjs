// Layout at the design size, stage scaling, squeezes, label fitting, stacking, and a picture of
// every view in both languages (written to $MG_UI_SHOTS, default /tmp/marrowgate-ui-shots).
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SHOTS, SIGNED_IN, idle, emit } from "./harness.mjs";

const env = sharedSetup({ shots: true });

const NEWS = [
  { image: "thumb_1", title: { pt: "O Portão de Marrow se abre", en: "The Marrow Gate opens" }, body: { pt: "A temporada de cinzas começa hoje. Novas masmorras, novos inimigos e uma fornalha que nunca se apaga aguardam os bravos que atravessarem o portão.", en: "The season of ash begins today. New dungeons, new foes and a furnace that never cools await the brave who pass the gate." } },
  { image: "thumb_2", title: { pt: "A Cripta desperta", en: "The Crypt awakens" }, body: { pt: "Os mortos da Cripta da Profanação voltaram a andar. Leve luz.", en: "The dead of the Crypt of Desecration walk again. Bring light." } },
  { image: "thumb_3", title: { pt: "Torneio de duelistas", en: "Duelists' tournament" }, body: { pt: "Inscrições abertas até domingo no Bastião de Ferro.", en: "Sign up until Sunday at the Iron Bastion." } },
  { image: "thumb_1", title: "Patch 1.2.0", body: "Fixes and balance." },
];
const PLAYERS = [
  { account: "Bram", state: "ingame", zone: "bastion", hero: { class: "barbarian" } },
  { account: "Cora", state: "ingame", zone: "crypt", hero: { class: "necromancer" } },
  { account: "Edda", state: "online", hero: { class: "duelist" } },
  { account: "Ignis", state: "online", hero: { class: "pyromancer" } },
  { account: "Fenn", state: "offline", hero: { class: "paladin" } },
  { account: "Maximiliano_Longname", state: "offline", hero: { class: "duelist" } },
  { account: "Odo", state: "ingame", zone: "resistance_camp", hero: { class: "barbarian" } },
];
const CHECK = { latest: "1.2.0", build: 7, installed: { version: "1.1.3", build: 6 }, current: false, size: 0 };

function answers(lang, account = "Ayla") {
  return {
    boot: { value: { ...SIGNED_IN, lang, account, install_dir: "/home/ayla/.local/share/com.quillfen.marrowgate/games/marrowgate/live" }, afterFonts: true },
    status: { value: { realm: true, online: 42 } },
    check: { value: CHECK },
    players: { value: { players: PLAYERS } },
    news: { value: NEWS },
  };
}

// The page renders some lists afresh when a reply comes in (the friends list on every players or
// status reply), so an element found a moment ago may be detached by the time it is measured; it is
// then looked up again.
async function rect(page, selector) {
  for (;;) {
    const r = await page.locator(selector).first().evaluate((el) => {
      if (!el.isConnected) return null;
      const b = el.getBoundingClientRect();
      return { x: b.x, y: b.y, w: b.width, h: b.height };
    });
    if (r) return r;
  }
}

function near(actual, expected, what) {
  for (const [key, value] of Object.entries(expected)) {
    assert.ok(Math.abs(actual[key] - value) <= 0.5, `${what}.${key}: ${actual[key]} vs ${value}`);
  }
}

async function expectRects(page, table) {
  for (const [selector, expected] of table) near(await rect(page, selector), expected, selector);
}

test("the key rectangles of the design at 1376 x 768", async () => {
  const { page, close } = await env.open(answers("en"));
  try {
    await expectRects(page, [
      ["#stage", { x: 0, y: 0, w: 1376, h: 768 }],
      ["#frame", { x: 0, y: 0, w: 1376, h: 768 }],
      ["#embers", { x: 0, y: 0, w: 1376, h: 768 }],
      ["#drag", { x: 0, y: 0, w: 1238, h: 44 }],
      ["#realm-state", { x: 960, y: 13, w: 268 }],
      ["#win-min", { x: 1243, y: 6, w: 34, h: 31 }],
      ["#win-max", { x: 1288.5, y: 6, w: 34, h: 31 }],
      ["#win-close", { x: 1336, y: 7.5, w: 27, h: 27 }],
      [".nav[data-view=jogo]", { x: 38, y: 159, w: 219, h: 95 }],
      [".nav[data-view=noticias]", { x: 56, y: 251, w: 182, h: 61 }],
      [".nav[data-link=shop]", { x: 56, y: 324, w: 182, h: 61 }],
      [".nav[data-link=discord]", { x: 56, y: 396, w: 182, h: 61 }],
      [".nav[data-view=config]", { x: 56, y: 468, w: 182, h: 61 }],
      [".nav[data-back]", { x: 68, y: 674, w: 153, h: 36 }],
      ["#parchment", { x: 680, y: 110, w: 356, h: 436 }],
      ["#panel-title", { x: 710, y: 124, w: 296, h: 29 }],
      ["#title-rule", { x: 743, y: 158, w: 230, h: 12 }],
      ["#view-news", { x: 690, y: 173, w: 333, h: 366 }],
      ["#message", { x: 696, y: 516, w: 324 }],
      ["#friends", { x: 1078, y: 60, w: 245, h: 534 }],
      ["#friends h2", { x: 1113, y: 71, w: 179, h: 29 }],
      ["#friends-list", { x: 1078, y: 133, w: 229, h: 460 }],
      ["#progress-label", { x: 275, y: 628, h: 24 }],
      ["#bar", { x: 282, y: 664, w: 500, h: 23 }],
      ["#bar-fill", { x: 282, y: 664, h: 23 }],
      ["#status-line", { x: 276, y: 701, h: 24 }],
      ["#status-text", { x: 310, y: 701, h: 24 }],
      ["#size-label", { x: 489, y: 701, w: 300, h: 24 }],
      ["#play", { x: 902, y: 635, w: 303, h: 92 }],
      ["#play > img", { x: 902, y: 635, w: 303, h: 92 }],
      ["#play-glow", { x: 912, y: 641, w: 283, h: 80 }],
    ]);
    // news entries and their dividers
    for (let k = 0; k < 3; k++) {
      await expectRects(page, [
        [`#news-list li:nth-child(${k + 1})`, { x: 690, y: 173 + 125 * k, h: 125 }],
        [`#news-list li:nth-child(${k + 1}) .thumb`, { x: 693, y: 184 + 125 * k, w: 100, h: 90 }],
        [`#news-list li:nth-child(${k + 1}) .thumb img`, { x: 700, y: 191 + 125 * k, w: 85, h: 75 }],
        [`#news-list li:nth-child(${k + 1}) > div`, { x: 801.5, w: 213.5 }],
      ]);
    }
    const dividers = await page.evaluate(() =>
      [...document.querySelectorAll("#news-list li")].map((li) => {
        const s = getComputedStyle(li, "::after");
        return [s.display, s.left, s.top, s.width, s.height].join(" ");
      }),
    );
    assert.deepEqual(dividers, ["block 52px 115px 232px 11px", "block 52px 115px 232px 11px", "none 52px 115px 232px 11px"]);
    // friend entries
    for (let k = 0; k < 3; k++) {
      await expectRects(page, [
        [`#friends-list li:nth-child(${k + 1}) .avatar`, { x: 1088, y: 146 + 68.5 * k, w: 63, h: 63 }],
        [`#friends-list li:nth-child(${k + 1}) .avatar img`, { x: 1096, y: 154 + 68.5 * k, w: 47, h: 47 }],
        [`#friends-list li:nth-child(${k + 1}) .avatar i`, { x: 1129.75, y: 188.5 + 68.5 * k, w: 16, h: 16 }],
        [`#friends-list li:nth-child(${k + 1}) > span:last-child`, { x: 1157.5 }],
      ]);
    }
    const overflow = await page.evaluate(() => {
      const list = document.getElementById("friends-list");
      const name = [...list.querySelectorAll("b")].find((b) => b.textContent.startsWith("Maximiliano"));
      return { scrolls: list.scrollHeight > list.clientHeight, sideways: list.scrollWidth > list.clientWidth, nameWidth: name.getBoundingClientRect().width };
    });
    assert.deepEqual({ ...overflow, nameWidth: overflow.nameWidth <= 148 }, { scrolls: true, sideways: false, nameWidth: true });

    // the news view: 340 high, scrolling; the active plate moves
    await page.click(".nav[data-view=noticias]");
    await expectRects(page, [
      ["#view-news", { x: 690, y: 173, w: 333, h: 340 }],
      [".nav[data-view=noticias]", { x: 38, y: 232, w: 219, h: 95 }],
      [".nav[data-view=jogo]", { x: 56, y: 178, w: 182, h: 61 }],
    ]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("view-news")).overflowY), "auto");
    await page.click(".nav[data-view=config]");
    await expectRects(page, [
      ["#view-config", { x: 690, y: 173, w: 333, h: 340 }],
      [".nav[data-view=config]", { x: 38, y: 449, w: 219, h: 95 }],
      ["#do-repair", { x: 702, w: 309, h: 42 }],
    ]);
    // the check mark sits at the line's start; the text starts at 310 either way
    await emit(page, "game", { running: false });
    await page.evaluate(() => (document.getElementById("check").hidden = false));
    await expectRects(page, [["#check", { x: 276, y: 701, w: 26, h: 23 }], ["#status-text", { x: 310, y: 701 }]]);
  } finally {
    await close();
  }
});

test("the sign-in view's form", async () => {
  const { page, close } = await env.open(answers("en", null));
  try {
    await expectRects(page, [
      ["#view-login", { x: 690, y: 173, w: 333, h: 340 }],
      ["#login-account", { x: 712, w: 289 }],
      ["#login-password", { x: 712, w: 289 }],
      ["#login-go", { x: 765.5, w: 182, h: 52 }],
    ]);
    const account = await rect(page, "#view-login label");
    near(account, { y: 173 + 18 }, "first label");
  } finally {
    await close();
  }
});

test("labels are squeezed by their factors and fitted to their room", async () => {
  const { page, close } = await env.open(answers("pt"));
  try {
    const factor = (selector) =>
      page.locator(selector).first().evaluate((el) => el.getBoundingClientRect().width / el.offsetWidth);
    for (const [selector, squeeze] of [
      [".nav[data-view=noticias] .squeeze", 0.915],
      [".nav.active .squeeze", 0.893],
      [".nav[data-back] .squeeze", 0.84],
      ["#panel-title .squeeze", 0.878],
      ["#friends h2 .squeeze", 0.906],
      ["#progress-label", 0.972],
      ["#status-text", 0.963],
      ["#play-label", 0.72],
      ["#news-list h3", 0.903],
    ]) {
      assert.ok(Math.abs((await factor(selector)) - squeeze) < 0.01, `${selector}: ${await factor(selector)}`);
    }
    const h3 = await page.locator("#news-list h3").first().evaluate((el) => el.offsetWidth);
    assert.equal(h3, Math.round(213.5 * 1.11));

    // a fitted label is shrunk in proportion to its squeezed overflow, measured once at full size
    const fitted = await page.evaluate(() => {
      const out = [];
      const check = (el, size, room, squeeze) => {
        const kept = el.style.fontSize;
        el.style.fontSize = `${size}px`;
        const drawn = el.offsetWidth * squeeze;
        el.style.fontSize = kept;
        out.push({ text: el.textContent, size: kept, expected: drawn > room ? `${Math.floor((size * room) / drawn)}px` : `${size}px` });
      };
      for (const plate of document.querySelectorAll("#nav .nav")) {
        const label = plate.querySelector(".squeeze");
        if (plate.hasAttribute("data-back")) check(label, 22, 140, 0.84);
        else check(label, 21, 156, 0.915);
      }
      check(document.querySelector("#panel-title .squeeze"), 24, 290, 0.878);
      check(document.getElementById("play-label"), 65, 227, 0.72);
      return out;
    });
    for (const { text, size, expected } of fitted) assert.equal(size, expected, text);
    assert.ok(fitted.some((f) => f.size !== "21px" && f.text === "CONFIGURAÇÕES"), JSON.stringify(fitted));

    // the fitted sizes stay whatever the window size
    const sizes = () => page.evaluate(() => [...document.querySelectorAll(".squeeze, #play-label")].map((el) => el.style.fontSize));
    const atDesign = await sizes();
    await page.setViewportSize({ width: 900, height: 700 });
    await idle(page);
    assert.deepEqual(await sizes(), atDesign);
  } finally {
    await close();
  }
});

test("the stage scales uniformly into any window and is centred on black bands", async () => {
  const { page, close } = await env.open(answers("en"));
  try {
    for (const [width, height, transform] of [
      [2752, 1536, "translate(0px, 0px) scale(2)"],
      [688, 768, "translate(0px, 192px) scale(0.5)"],
      [2064, 768, "translate(344px, 0px) scale(1)"],
      [1376, 768, "translate(0px, 0px) scale(1)"],
    ]) {
      await page.setViewportSize({ width, height });
      await page.waitForFunction((t) => document.getElementById("stage").style.transform === t, transform, { polling: 20 });
    }
    await page.setViewportSize({ width: 1600, height: 768 });
    await page.waitForFunction(() => document.getElementById("stage").style.transform.startsWith("translate(112px"), null, { polling: 20 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(0, 0, 0)");
    await page.screenshot({ path: `${SHOTS}/bands-1600x768.png` });
  } finally {
    await close();
  }
});

test("stacking: embers and the realm line let presses through; the drag strip ends before the buttons", async () => {
  const { page, close } = await env.open(answers("en"));
  try {
    const hit = (x, y) => page.evaluate(([px, py]) => {
      const el = document.elementFromPoint(px, py);
      return el.id || el.closest("[id]")?.id || el.className;
    }, [x, y]);
    assert.equal(await hit(1100, 20), "drag", "the realm line");
    assert.equal(await hit(600, 20), "drag");
    assert.equal(await hit(1250, 20), "win-min");
    assert.equal(await hit(1240, 20), "stage", "between the strip and the buttons");
    assert.equal(await hit(1053, 680), "play-label");
    assert.equal(await hit(120, 355), "nav", "a plate under the ember canvas");
    assert.equal(await page.getAttribute("#drag", "data-hearth-drag"), "");
    const canvas = await page.evaluate(() => [document.getElementById("embers").width, document.getElementById("embers").height]);
    assert.deepEqual(canvas, [1376, 768]);
  } finally {
    await close();
  }
});

test("the play button's glow pulses, unless the system asks for reduced motion", async () => {
  for (const [reducedMotion, animation, opacity] of [
    ["no-preference", "ember", null],
    ["reduce", "none", "0"],
  ]) {
    const { page, close } = await env.open(answers("en"), { reducedMotion });
    try {
      const glow = await page.evaluate(() => {
        const s = getComputedStyle(document.getElementById("play-glow"));
        return { animation: s.animationName, opacity: s.opacity };
      });
      assert.equal(glow.animation, animation);
      if (opacity !== null) assert.equal(glow.opacity, opacity);
      await page.hover("#play");
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("play-glow")).opacity), "1");
    } finally {
      await close();
    }
  }
});

test("pictures of every view in both languages", async () => {
  for (const lang of ["pt", "en"]) {
    const signedOut = await env.open(answers(lang, null));
    try {
      await settle(signedOut.page);
      await signedOut.page.screenshot({ path: `${SHOTS}/login-${lang}.png` });
    } finally {
      await signedOut.close();
    }
    const { page, close } = await env.open(answers(lang));
    try {
      await settle(page);
      await page.screenshot({ path: `${SHOTS}/jogo-${lang}.png` });
      await page.click(".nav[data-view=noticias]");
      await settle(page);
      await page.screenshot({ path: `${SHOTS}/noticias-${lang}.png` });
      await page.click(".nav[data-view=config]");
      await page.click("#do-repair");
      await emit(page, "progress", { phase: "downloading", done: 512 * 1048576, total: 1205 * 1048576 });
      await settle(page);
      await page.screenshot({ path: `${SHOTS}/config-${lang}.png` });
    } finally {
      await close();
    }
  }
});

// Lets pictures decode and the bar's width transition end before a picture is taken.
async function settle(page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    const pending = [...document.images].filter((img) => !img.complete);
    await Promise.all(
      pending.map(
        (img) =>
          new Promise((resolve) => {
            img.addEventListener("load", resolve, { once: true });
            img.addEventListener("error", resolve, { once: true });
          }),
      ),
    );
  });
  await page.waitForTimeout(400);
}
