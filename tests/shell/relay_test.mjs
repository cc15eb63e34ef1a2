// The page bridge's relay outside the engine: the page API's core script runs in one context (the
// page's script world) and the relay in another (the bridge's world), both on one document, with
// a stand-in for the message channel. The window's answers are the scripts the shell itself
// writes, evaluated in the relay's context as the window evaluates them in the relay's world.
// MG_BRIDGE_SCRIPTS names the tool that prints the scripts (tests/shell/tools/bridge_scripts.cpp).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const tool = process.env.MG_BRIDGE_SCRIPTS;
const scriptOf = (...args) => execFileSync(tool, args, { encoding: 'utf8' });
const CORE = scriptOf('core');
const RELAY = scriptOf('relay');

const turn = () => new Promise((resolve) => setImmediate(resolve));

// A document that runs the core script in its page world and the relay in its bridge world.
// `post` stands in for the channel's postMessage.
function page(href, post = () => undefined) {
  const document = new EventTarget();
  const world = (globals) => {
    const g = { document, location: { href }, CustomEvent, EventTarget, crypto, setTimeout };
    Object.assign(g, globals);
    g.window = g;
    return vm.createContext(g);
  };
  const sent = [];
  const channel = {
    postMessage(text) {
      sent.push(text);
      return post(text);
    },
  };
  const bridge = world({ webkit: { messageHandlers: { hearth: channel } } });
  const own = world({ addEventListener() {} });
  vm.runInContext(RELAY, bridge);
  vm.runInContext(CORE, own);
  let answersToPage = 0;
  document.addEventListener('hearth:answer', () => answersToPage++);
  return {
    hearth: own.hearth,
    sent,
    // The relay's message of call n (from 0): its token, its id, its sender and the message.
    message(n) {
      const [token, id, sender, ...rest] = sent[n].split('\n');
      return { token, id: Number(id), sender, body: JSON.parse(rest.join('\n')) };
    },
    // Evaluates the window's answer script in the relay's world.
    answer(token, id, ok, value) {
      vm.runInContext(scriptOf('answer', token, String(id), String(ok), JSON.stringify(value)),
                      bridge);
    },
    answersToPage: () => answersToPage,
  };
}

// The promise's state after the pending work has run, its value copied out of the page's context.
async function state(promise) {
  let s = 'open';
  promise.then((v) => { s = { value: structuredClone(v) }; }, (e) => { s = { error: String(e) }; });
  await turn();
  return s;
}

test('a call goes out behind its document token, its own id and its document address', () => {
  const a = page('hearth://localhost/index.html');
  a.hearth.invoke('hearth:app|name', { x: [1, 'ä\n'] });
  a.hearth.invoke('boot');
  const first = a.message(0);
  const second = a.message(1);
  assert.match(first.token, /^[0-9a-f]{32}$/);
  assert.equal(second.token, first.token);
  assert.deepEqual([first.id, second.id], [1, 2]);
  assert.equal(first.sender, 'hearth://localhost/index.html');
  assert.deepEqual(first.body, { cmd: 'hearth:app|name', args: { x: [1, 'ä\n'] } });
  assert.deepEqual(second.body, { cmd: 'boot', args: {} });
  // Another document has a token of its own.
  const b = page('hearth://localhost/index.html');
  b.hearth.invoke('boot');
  assert.notEqual(b.message(0).token, first.token);
});

test('only the answer with its document token and an open call id settles a call, once', async () => {
  const a = page('hearth://localhost/index.html');
  const other = page('hearth://localhost/index.html');
  other.hearth.invoke('boot');
  const otherToken = other.message(0).token;

  const first = a.hearth.invoke('status');
  const second = a.hearth.invoke('news');
  const { token, id } = a.message(0);
  const secondId = a.message(1).id;
  // Large, and with every kind of character an answer may carry.
  const value = { text: 'x'.repeat(1500), odd: '"\\</script>\u2028\u2029ä→🔥\u0000' };

  // An answer for the document shown before (same call id, its token).
  a.answer(otherToken, id, true, 'stale');
  // A call this document never made.
  a.answer(token, 99, true, 'unknown');
  assert.equal(await state(first), 'open');
  assert.equal(a.answersToPage(), 0);

  a.answer(token, id, true, value);
  assert.deepEqual(await state(first), { value });
  assert.equal(a.answersToPage(), 1);
  // The same call answered again: nothing reaches the page.
  a.answer(token, id, false, 'again');
  await turn();
  assert.equal(a.answersToPage(), 1);
  assert.equal(await state(second), 'open');

  a.answer(token, secondId, false, 'busy');
  assert.deepEqual(await state(second), { error: 'busy' });
  assert.equal(a.answersToPage(), 2);
});

test('a message the channel refuses fails its call', async () => {
  const thrown = page('hearth://localhost/', () => {
    throw new Error('no channel');
  });
  assert.deepEqual(await state(thrown.hearth.invoke('boot')), { error: 'Error: no channel' });
  const rejected = page('hearth://localhost/', () => Promise.reject(new Error('gone')));
  assert.deepEqual(await state(rejected.hearth.invoke('boot')), { error: 'Error: gone' });
  // The window's answer coming after all is dropped.
  const { token, id } = rejected.message(0);
  rejected.answer(token, id, true, 'late');
  await turn();
  assert.equal(rejected.answersToPage(), 1);
});
