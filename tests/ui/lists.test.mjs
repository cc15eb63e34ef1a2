// The friends list, the realm line and the news list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SIGNED_IN, CURRENT, text, setAnswer, idle } from "./harness.mjs";

const env = sharedSetup();

const BASE = {
  boot: { value: SIGNED_IN },
  status: { value: { realm: true, online: 7 } },
  check: { value: CURRENT },
  players: { value: { players: [] } },
  news: { value: [] },
};

const friends = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#friends-list li")].map((li) => ({
      classes: li.className,
      name: li.querySelector("b")?.textContent,
      state: li.querySelector("small")?.textContent,
      portrait: li.querySelector("img")?.getAttribute("src"),
      note: li.classList.contains("note") ? li.textContent : undefined,
    })),
  );

test("friends: states, zones, portraits, the own entry left out, names as plain text, unknown states as offline", async () => {
  const players = [
    { account: "Ayla", state: "ingame", zone: "crypt", hero: { class: "duelist" }, me: true },
    { account: "Bram", state: "ingame", zone: "bastion", hero: { class: "barbarian" } },
    { account: "Cora", state: "ingame", zone: "far_isles", hero: { class: "necromancer" } },
    { account: "Dain", state: "ingame", zone: "", hero: { class: "pyromancer" } },
    { account: "Edda", state: "online", hero: { class: "duelist" } },
    { account: "Fenn", state: "offline", hero: { class: "paladin" } },
    { account: "<b>Gil</b>", state: "afk" },
    // a state is never taken apart into class names
    { account: "Hal", state: "ingame note online", zone: "crypt" },
  ];
  for (const [lang, words] of [
    ["en", { in: "In Game", available: "Available", away: "Away" }],
    ["pt", { in: "Em Jogo", available: "Disponível", away: "Ausente" }],
  ]) {
    const { page, close } = await env.open({ ...BASE, boot: { value: { ...SIGNED_IN, lang } }, players: { value: { players } } });
    try {
      assert.deepEqual(await friends(page), [
        { classes: "friend ingame", name: "Bram", state: `${words.in} · Iron Bastion`, portrait: "art/portrait_barbarian.png", note: undefined },
        { classes: "friend ingame", name: "Cora", state: `${words.in} · far_isles`, portrait: "art/portrait_necromancer.png", note: undefined },
        { classes: "friend ingame", name: "Dain", state: words.in, portrait: "art/portrait_pyromancer.png", note: undefined },
        { classes: "friend online", name: "Edda", state: words.available, portrait: "art/portrait_duelist.png", note: undefined },
        { classes: "friend offline", name: "Fenn", state: words.away, portrait: "img/emblem.png", note: undefined },
        { classes: "friend offline", name: "<b>Gil</b>", state: words.away, portrait: "img/emblem.png", note: undefined },
        { classes: "friend offline", name: "Hal", state: words.away, portrait: "img/emblem.png", note: undefined },
      ]);
      // the style sheet draws the states: green gem in game and online, red otherwise; grey portrait
      // offline, as are the players of an unknown state
      const looks = await page.evaluate(() =>
        [...document.querySelectorAll("#friends-list .friend")].map((li) => ({
          gem: getComputedStyle(li.querySelector("i")).backgroundColor,
          state: getComputedStyle(li.querySelector("small")).color,
          filter: getComputedStyle(li.querySelector("img")).filter,
        })),
      );
      assert.equal(looks[0].gem, "rgb(63, 165, 42)");
      assert.equal(looks[3].gem, "rgb(63, 165, 42)");
      assert.equal(looks[4].gem, "rgb(184, 67, 47)");
      assert.equal(looks[4].state, "rgb(206, 118, 104)");
      assert.equal(looks[4].filter, "grayscale(0.6) brightness(0.7)");
      for (const unknown of [looks[5], looks[6]]) {
        assert.deepEqual(unknown, { gem: "rgb(184, 67, 47)", state: "rgb(206, 118, 104)", filter: "grayscale(0.6) brightness(0.7)" });
      }
    } finally {
      await close();
    }
  }
});

test("friends: a failed refresh keeps the list; an empty one shows the note", async () => {
  const { page, close } = await env.open({ ...BASE, players: { value: { players: [{ account: "Bram", state: "online" }] } } }, { clock: true });
  try {
    assert.equal((await friends(page)).length, 1);
    await setAnswer(page, "players", { error: "offline" });
    await page.clock.runFor(30_000);
    assert.equal((await friends(page))[0].name, "Bram");
    await setAnswer(page, "players", { value: {} });
    await page.clock.runFor(30_000);
    assert.deepEqual(await friends(page), [{ classes: "note", name: undefined, state: undefined, portrait: undefined, note: "Nobody here yet." }]);
  } finally {
    await close();
  }
});

test("the realm line: up with its count, down, kept after a failed status call", async () => {
  const { page, close } = await env.open({ ...BASE, status: [{ value: { realm: true } }, { error: "offline" }, { value: { realm: false, online: 4 } }, { value: { realm: true, online: 1234 } }] }, { clock: true });
  try {
    const line = () => page.evaluate(() => ({ text: document.getElementById("realm-state").textContent, cls: document.getElementById("realm-state").className, colour: getComputedStyle(document.getElementById("realm-state")).color }));
    assert.deepEqual(await line(), { text: "● Realm online · 0 players", cls: "up", colour: "rgb(158, 197, 133)" });
    await page.clock.runFor(30_000);
    assert.deepEqual(await line(), { text: "● Realm online · 0 players", cls: "up", colour: "rgb(158, 197, 133)" });
    await page.clock.runFor(30_000);
    assert.deepEqual(await line(), { text: "● Realm offline", cls: "down", colour: "rgb(206, 118, 104)" });
    await page.clock.runFor(30_000);
    assert.equal((await line()).text, "● Realm online · 1234 players", "the count is written without grouping");
  } finally {
    await close();
  }
  const before = await env.open({ ...BASE, status: { error: "offline" } });
  try {
    const cls = await before.page.evaluate(() => document.getElementById("realm-state").className);
    assert.equal(cls, "");
    assert.equal(await text(before.page, "#realm-state"), "");
  } finally {
    await before.close();
  }
});

const NEWS = [
  { image: "thumb_2", title: { pt: "Portão aberto", en: "The gate opens" }, body: { en: "Only English" } },
  { title: "Plain <i>title</i>", body: "Plain body" },
  { image: "", title: { pt: "Só português" }, body: null },
  { image: "http://elsewhere/x", title: "Four", body: "Four" },
  { image: "https://marrowgate.quillfen.com/news/5.png", title: "Five", body: "Five" },
];

const news = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#news-list li")].map((li) => ({
      divided: li.classList.contains("divided"),
      image: li.querySelector("img").getAttribute("src"),
      title: li.querySelector("h3").textContent,
      body: li.querySelector("p").textContent,
    })),
  );

test("news: three items in the game view, all in the news view, texts picked by language", async () => {
  const { page, close } = await env.open({ ...BASE, news: { value: NEWS } });
  try {
    const game = await news(page);
    assert.deepEqual(game, [
      { divided: false, image: "art/thumb_2.png", title: "The gate opens", body: "Only English" },
      { divided: true, image: "art/thumb_1.png", title: "Plain <i>title</i>", body: "Plain body" },
      { divided: true, image: "art/.png", title: "", body: "" },
    ]);
    assert.equal(await page.locator("#news-list i").count(), 0, "site texts are never read as markup");
    await page.click(".nav[data-view=noticias]");
    const all = await news(page);
    assert.equal(all.length, 5);
    assert.equal(all[3].image, "art/http://elsewhere/x.png");
    assert.equal(all[4].image, "https://marrowgate.quillfen.com/news/5.png");
    await page.click(".nav[data-view=config]");
    assert.equal((await news(page)).length, 3, "the count follows the chosen view, also under the settings view");
    await page.click("[data-lang=pt]");
    const pt = await news(page);
    assert.equal(pt[0].title, "Portão aberto");
    assert.equal(pt[0].body, "Only English");
    assert.equal(pt[2].title, "Só português");
  } finally {
    await close();
  }
  for (const reply of [{ value: { items: NEWS } }, { value: "news" }, { error: "offline" }]) {
    const other = await env.open({ ...BASE, news: reply });
    try {
      assert.equal(await other.page.locator("#news-list li").count(), 0, JSON.stringify(reply));
    } finally {
      await other.close();
    }
  }
});

test("a news picture of another host is refused by the page policy", async () => {
  const { page, close } = await env.open({ ...BASE, news: { value: [{ image: "https://elsewhere.example/p.png", title: "x", body: "y" }] } });
  try {
    await page.waitForFunction(() => window.__bridge.violations.length > 0, null, { polling: 20 });
    const violations = await page.evaluate(() => window.__bridge.violations);
    assert.ok(violations.some((v) => v.startsWith("img-src https://elsewhere.example")), violations.join());
    await idle(page);
  } finally {
    await close();
  }
});
