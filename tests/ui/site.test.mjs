// What the game site sends, however malformed or hostile: each record is drawn without the fields
// the page cannot read (or left out), no part of the page stops another or the sign-in, and the
// site's texts can neither reorder the page nor run out of their boxes. Pictures go to $MG_UI_SHOTS
// (default /tmp/marrowgate-ui-shots).
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedSetup, SHOTS, SIGNED_IN, CURRENT, calls, log, bar, text, idle } from "./harness.mjs";

const env = sharedSetup({ shots: true });

// A record whose conversion to text throws: its "toString" is not a function.
const HOSTILE = { toString: 1 };

const SIGNED_OUT = {
  boot: { value: { ...SIGNED_IN, account: null }, afterFonts: true },
  check: { value: CURRENT },
  login: { value: { account: "Ayla" } },
};

async function signIn(page) {
  await page.fill("#login-account", "Ayla");
  await page.fill("#login-password", "pw");
  await page.click("#login-go");
  await page.waitForFunction(() => window.__bridge.log.includes("players"), null, { polling: 20 });
  await idle(page);
}

const news = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#news-list li")].map((li) => [li.querySelector("img").getAttribute("src"), li.querySelector("h3").textContent, li.querySelector("p").textContent]),
  );

const friends = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#friends-list li")].map((li) => [li.className, li.querySelector("b")?.textContent, li.querySelector("small")?.textContent, li.querySelector("img")?.getAttribute("src")]));

// Whatever the page reported to the launcher's log about a failure of its own.
const failures = (page) =>
  page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === "client_log" && !c.args.line.startsWith("shown ")).map((c) => c.args.line));

test("malformed records of the site: each is drawn without what cannot be read, and sign-in completes", async () => {
  // [record, how it is drawn]; a null drawing: the record takes no place.
  const NEWS = [
    [{ image: HOSTILE, title: "Picture not a text", body: "b" }, ["art/thumb_1.png", "Picture not a text", "b"]],
    [null, null],
    [{ image: "thumb_2", body: { en: "No title" } }, ["art/thumb_2.png", "", "No title"]],
    ["an entry that is a text", null],
    [{ image: ["thumb_3"], title: HOSTILE, body: { en: HOSTILE, pt: "pt" } }, ["art/thumb_1.png", "", ""]],
    [{ title: { en: 12 }, body: [1, 2] }, ["art/thumb_1.png", "12", ""]],
  ];
  const PLAYERS = [
    [{ account: "Bram", state: HOSTILE, zone: HOSTILE, hero: HOSTILE }, ["friend offline", "Bram", "Away", "img/emblem.png"]],
    [null, null],
    [{ account: HOSTILE, state: "online", hero: { class: HOSTILE } }, ["friend online", "", "Available", "img/emblem.png"]],
    [{ account: "Cora", state: "ingame", zone: HOSTILE, hero: { class: "duelist" } }, ["friend ingame", "Cora", "In Game", "art/portrait_duelist.png"]],
    [{ account: ["Dain"], state: ["online"], zone: 7 }, ["friend offline", "", "Away", "img/emblem.png"]],
    ["Edda", null],
    [{ account: "Fenn", state: "ingame", zone: "crypt", me: "yes" }, ["friend ingame", "Fenn", "In Game · Crypt of Desecration", "img/emblem.png"]],
  ];
  const STATUS = [
    [{ realm: true, online: HOSTILE }, "● Realm online · 0 players"],
    [{ realm: true, online: "12" }, "● Realm online · 0 players"],
    [{ realm: HOSTILE, online: 4 }, "● Realm offline"],
    [[true], "● Realm offline"],
  ];
  for (const [index, [status, line]] of STATUS.entries()) {
    const { page, close, errors } = await env.open({
      ...SIGNED_OUT,
      status: { value: status },
      news: { value: NEWS.map(([record]) => record) },
      players: { value: { players: PLAYERS.map(([record]) => record) } },
    });
    try {
      await signIn(page);
      const asked = (await log(page)).filter((e) => e === "check" || e === "players");
      assert.deepEqual(asked, ["check", "players"], JSON.stringify(status));
      assert.equal((await bar(page)).play, "PLAY", "the page left the sign-in");
      assert.equal(await page.getAttribute("#parchment", "data-view"), "jogo");
      assert.equal(await text(page, "#message"), "");
      assert.equal(await text(page, "#realm-state"), line, JSON.stringify(status));
      if (index === 0) {
        await page.click(".nav[data-view=noticias]");
        assert.deepEqual(await news(page), NEWS.map(([, drawn]) => drawn).filter(Boolean));
        assert.deepEqual(await friends(page), PLAYERS.map(([, drawn]) => drawn).filter(Boolean));
        await page.click(".nav[data-view=jogo]");
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: `${SHOTS}/malformed-records.png` });
      }
      assert.deepEqual(await failures(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  }
});

test("a part of the page that fails to draw stops neither the others nor the sign-in", async () => {
  const { page, close } = await env.open({ ...SIGNED_OUT, players: { value: { players: [{ account: "Bram", state: "online" }] } } });
  try {
    await page.evaluate(() => {
      document.getElementById("news-list").replaceChildren = () => {
        throw new Error("cannot draw the news");
      };
    });
    await signIn(page);
    assert.deepEqual((await log(page)).filter((e) => e === "check" || e === "players"), ["check", "players"]);
    const shown = await bar(page);
    assert.deepEqual([shown.play, shown.progress], ["PLAY", "100% READY"]);
    assert.equal(await page.locator("#friends-list b").textContent(), "Bram");
    assert.equal(await text(page, "#message"), "");
    const reported = await failures(page);
    assert.ok(reported.length > 0 && reported.every((line) => line.startsWith("renderNews: Error: cannot draw the news")), reported.join("\n"));
  } finally {
    await close();
  }
});

test("the site's texts: bidi controls cannot reorder them, long ones stay in their boxes", async () => {
  const LONG = "W".repeat(300);
  const answers = {
    ...SIGNED_OUT,
    status: { value: { realm: true, online: 2 } },
    news: { value: [{ title: LONG, body: "B".repeat(3000) }, { title: "\u202eeltit", body: "Second" }, { title: "Third", body: "Third" }] },
    players: { value: { players: [{ account: "\u202egnp.exe", state: "ingame", zone: "\u202eenoz" }, { account: "N".repeat(200), state: "online" }] } },
  };
  for (const lang of ["pt", "en"]) {
    // A refused sign-in first: a long error of the site stays above the hint and its link.
    const { page, close } = await env.open({ ...answers, boot: { value: { ...SIGNED_IN, account: null, lang }, afterFonts: true }, login: { error: `\u202e${"E".repeat(600)}` } });
    try {
      await page.fill("#login-account", "Ayla");
      await page.fill("#login-password", "pw");
      await page.click("#login-go");
      await page.waitForFunction(() => document.getElementById("message").textContent !== "", null, { polling: 20 });
      const login = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect().toJSON();
        const message = document.getElementById("message");
        return { message: box(message), text: message.textContent, hint: box(document.querySelector("#view-login .hint")), parchment: box(document.getElementById("parchment")) };
      });
      assert.ok(!/\p{Bidi_Control}/u.test(login.text), "the controls are dropped");
      assert.ok(login.message.top >= login.hint.bottom, `${lang}: message ${JSON.stringify(login.message)} over the hint ${JSON.stringify(login.hint)}`);
      assert.ok(login.message.height <= 3 * 16.25 + 0.5 && login.message.bottom <= 532.25 + 0.5, `${lang}: ${JSON.stringify(login.message)}`);
      await page.screenshot({ path: `${SHOTS}/site-login-error-${lang}.png` });

      await page.evaluate((site) => (window.__bridge.answers.login = site), { value: { account: "Ayla" } });
      await signIn(page);
      // The drawn order of each character follows its order in the text.
      const drawnInOrder = await page.evaluate(() =>
        ["#friends-list li:first-of-type b", "#friends-list li:first-of-type small", "#news-list li:nth-child(2) h3"].map((selector) => {
          const node = document.querySelector(selector).firstChild;
          const xs = [];
          for (let i = 0; i < node.length; i++) {
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            xs.push(range.getBoundingClientRect().left);
          }
          return [node.data, xs.every((x, i) => i === 0 || x > xs[i - 1])];
        }),
      );
      const inGame = lang === "pt" ? "Em Jogo" : "In Game";
      assert.deepEqual(drawnInOrder, [["gnp.exe", true], [`${inGame} · enoz`, true], ["eltit", true]]);

      for (const view of ["jogo", "noticias"]) {
        await page.click(`.nav[data-view=${view}]`);
        const first = await page.evaluate(() => {
          const li = document.querySelector("#news-list li");
          const box = (el) => el.getBoundingClientRect().toJSON();
          const column = li.querySelector(":scope > div");
          // how far the text runs out of its own box sideways
          const wider = (el) => el.scrollWidth - el.clientWidth;
          return { entry: box(li), column: box(column), title: wider(li.querySelector("h3")), body: wider(li.querySelector("p")), next: box(li.nextElementSibling) };
        });
        for (const part of ["title", "body"]) {
          assert.ok(first[part] <= 0, `${lang} ${view}: the ${part} runs out of its column: ${JSON.stringify(first)}`);
        }
        assert.ok(first.column.bottom <= first.next.top, `${lang} ${view}: the text runs over the next entry: ${JSON.stringify(first)}`);
        if (view === "jogo") assert.ok(first.column.bottom <= first.entry.top + 11 + 90 + 0.5, `${lang}: the text leaves its row: ${JSON.stringify(first)}`);
      }
      const name = await page.evaluate(() => document.querySelector("#friends-list li:nth-child(2) b").getBoundingClientRect().toJSON());
      assert.ok(name.width <= 148, `${lang}: ${JSON.stringify(name)}`);
      if (lang === "en") {
        await page.click(".nav[data-view=jogo]");
        await page.screenshot({ path: `${SHOTS}/site-texts.png` });
      }
    } finally {
      await close();
    }
  }
});
