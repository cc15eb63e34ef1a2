// The page side of the native bridge. Each script runs in the window's top document before the
// document's own scripts (frames inside the page get none); the first defines `window.hearth`,
// the others add their groups to it.
#include "page_scripts.hpp"

#include "mg/shell/app_context.hpp"

namespace mg::shell {

namespace {

// Messages go to the native side as JSON text; every answer is JSON text {ok, value}. The page's
// own script world never sees the message channel: a call is handed, as a DOM event, to the
// bridge's relay in a script world of its own, which sends it together with the address of the
// document it runs in and hands the answer back as a DOM event (see kRelay). Events arrive
// through __hearthDispatch, which only calls listeners the native side admitted.
constexpr const char* kCore = R"JS((function () {
  'use strict';
  if (window.hearth) return;
  const doc = document;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const key = (group, command) => 'hearth:' + group + '|' + command;

  const waiting = new Map();
  let nextCall = 1;
  doc.addEventListener('hearth:answer', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    const id = Number(detail.slice(0, cut));
    const settle = waiting.get(id);
    if (!settle) return;
    waiting.delete(id);
    settle(detail.slice(cut + 1));
  });
  function post(text) {
    return new Promise((resolve) => {
      const id = nextCall++;
      waiting.set(id, resolve);
      dispatchEvent.call(doc, new Custom('hearth:call', { detail: id + '\n' + text }));
    });
  }

  function invoke(cmd, args) {
    let text;
    try {
      text = stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then((answer) => {
      const r = parse(answer);
      if (r.ok) return r.value;
      throw r.value;
    });
  }

  const listeners = new Map();
  let nextId = 1;
  function dispatch(event, payload, ids) {
    for (const id of ids) {
      const entry = listeners.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }
  Object.defineProperty(window, '__hearthDispatch', { value: dispatch });

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    return invoke(key('event', 'listen'), { event, handler: id }).then(
      () => () => {
        listeners.delete(id);
        return invoke(key('event', 'unlisten'), { event, eventId: id });
      },
      (e) => {
        listeners.delete(id);
        throw e;
      });
  }
  const emit = (event, payload) =>
    invoke(key('event', 'emit'), { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke(key('event', 'emit_to'),
           { target, event, payload: payload === undefined ? null : payload });

  const win = {};
  const windowCalls = {
    minimize: 'minimize', maximize: 'maximize', unmaximize: 'unmaximize',
    toggleMaximize: 'toggle_maximize', close: 'close', show: 'show', hide: 'hide',
    setFocus: 'set_focus', startDragging: 'start_dragging', center: 'center',
    isVisible: 'is_visible', isMinimized: 'is_minimized', isMaximized: 'is_maximized',
    isFocused: 'is_focused', isFullscreen: 'is_fullscreen', isDecorated: 'is_decorated',
    isResizable: 'is_resizable', isMaximizable: 'is_maximizable',
    isMinimizable: 'is_minimizable', isClosable: 'is_closable', isEnabled: 'is_enabled',
    isAlwaysOnTop: 'is_always_on_top', innerPosition: 'inner_position',
    outerPosition: 'outer_position', innerSize: 'inner_size', outerSize: 'outer_size',
    scaleFactor: 'scale_factor', title: 'title', theme: 'theme',
    cursorPosition: 'cursor_position', currentMonitor: 'current_monitor',
    primaryMonitor: 'primary_monitor', availableMonitors: 'available_monitors',
    getAllWindows: 'get_all_windows', toggleMaximizeFromDragRegion: 'internal_toggle_maximize',
  };
  for (const name of Object.keys(windowCalls)) {
    win[name] = () => invoke(key('window', windowCalls[name]), {});
  }
  win.monitorFromPoint = (x, y) => invoke(key('window', 'monitor_from_point'), { x, y });

  // Drag strip: a primary press on an element that carries the marker moves the window; a
  // double press toggles maximisation. The window manager may swallow the release of a move,
  // so a quick second press counts as double even when the page saw no click count of 2.
  let lastPress = 0;
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target;
    if (!t || typeof t.hasAttribute !== 'function' || !t.hasAttribute('data-hearth-drag')) {
      lastPress = 0;  // a press elsewhere between two on the strip makes them no double press
      return;
    }
    e.preventDefault();
    const double = e.detail === 2 || (lastPress > 0 && e.timeStamp - lastPress < 400);
    lastPress = double ? 0 : e.timeStamp;
    invoke(key('window', double ? 'internal_toggle_maximize' : 'start_dragging'), {})
      .catch(() => {});
  }, true);

  const hearth = { invoke, listen, emit, emitTo, win, key };
  Object.defineProperty(window, 'hearth', { value: hearth, enumerable: true });
})();
)JS";

constexpr const char* kDialog = R"JS((function () {
  'use strict';
  const h = window.hearth;
  if (!h) return;
  const call = (command, args) => h.invoke(h.key('dialog', command), args);
  const options = (o) => (typeof o === 'string' ? { title: o } : Object.assign({}, o || {}));
  h.dialog = {
    message: (text, o) => call('message', Object.assign(options(o), { message: String(text) })),
    ask: (text, o) =>
      call('message', Object.assign({ buttons: 'yes_no' }, options(o), { message: String(text) })),
    confirm: (text, o) =>
      call('message',
           Object.assign({ buttons: 'ok_cancel' }, options(o), { message: String(text) })),
    open: (o) => call('open', options(o)),
    save: (o) => call('save', options(o)),
  };
})();
)JS";

constexpr const char* kOpener = R"JS((function () {
  'use strict';
  const h = window.hearth;
  if (!h) return;
  const call = (command, args) => h.invoke(h.key('opener', command), args);
  h.opener = {
    openUrl: (url) => call('open_url', { url: String(url) }),
    openPath: (path) => call('open_path', { path: String(path) }),
    revealItemInDir: (path) => call('reveal_item_in_dir', { path: String(path) }),
  };
})();
)JS";

constexpr const char* kUpdater = R"JS((function () {
  'use strict';
  const h = window.hearth;
  if (!h) return;
  const call = (command, args) => h.invoke(h.key('updater', command), args || {});
  h.updater = {
    check: () => call('check'),
    download: () => call('download'),
    install: () => call('install'),
    downloadAndInstall: () => call('download_and_install'),
  };
})();
)JS";

// The relay: runs in the bridge's own script world of the top document only, so neither the
// page's scripts nor any frame inside the page can reach the channel. Each call goes out behind
// the document's token, the relay's own number for the call and the address of the document
// that made it, by which the native side judges it. Answers come back as a script that calls
// the answer function below, in this world, whenever the command is done: one for a document
// this view showed before carries that document's token and is dropped, and so is one for a
// call that is not open (never made here, or answered already).
constexpr const char* kRelay = R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.hearth;
  if (!channel) return;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  let token = '';
  for (const b of bytes) token += (b < 16 ? '0' : '') + b.toString(16);
  // The calls still open: the relay's number for each, and the page's.
  const open = new Map();
  let nextCall = 1;
  function settle(id, text) {
    const pageId = open.get(id);
    if (pageId === undefined) return;
    open.delete(id);
    document.dispatchEvent(new CustomEvent('hearth:answer', { detail: pageId + '\n' + text }));
  }
  const fail = (id, error) => settle(id, JSON.stringify({ ok: false, value: String(error) }));
  Object.defineProperty(window, '__hearthAnswer', {
    value: (t, id, text) => {
      if (t === token && typeof text === 'string') settle(id, text);
    },
  });
  document.addEventListener('hearth:call', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    if (cut < 0) return;
    const id = nextCall++;
    open.set(id, detail.slice(0, cut));
    let sent;
    try {
      sent = channel.postMessage(
        token + '\n' + id + '\n' + location.href + '\n' + detail.slice(cut + 1));
    } catch (error) {
      fail(id, error);
      return;
    }
    if (sent && typeof sent.then === 'function') sent.then(null, (error) => fail(id, error));
  });
})();
)JS";

}  // namespace

std::vector<std::string> page_api_scripts() {
  return {kCore, kDialog, kOpener, kUpdater};
}

const char* page_relay_script() {
  return kRelay;
}

}  // namespace mg::shell
