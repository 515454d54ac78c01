/*
 * Fills a JavaScript template with three values and returns it as text to run in a page. In the
 * page, commands, console lines and the paint notice all leave through `send`, which adds the
 * token. `invoke` wraps a command in such a message and unpacks the reply. For events, `listen`
 * stores the handler under a numeric id before it asks for the subscription, so an event that
 * follows at once finds its handler, and it drops the handler again if the request fails.
 * `_deliver` later looks the ids up and runs the handlers, logging an exception from one so that
 * the others still run.
 */
#include "app/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace kestro::desktop {

namespace {

// The page talks to the native side only through this object. `invoke` resolves with the
// command's JSON result or rejects with its error value exactly once; event handlers are
// callbacks the native side runs by id.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__KESTRO_BRIDGE__ || !window.webkit || !window.webkit.messageHandlers) return;
  const channel = window.webkit.messageHandlers[HANDLER];
  if (!channel) return;
  const token = TOKEN;
  const label = LABEL;
  const send = (message) => channel.postMessage(Object.assign({ token: token }, message));

  const callbacks = new Map();
  let nextCallback = 1;
  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn: fn, once: once === true });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    const cb = callbacks.get(id);
    if (!cb) return;
    if (cb.once) callbacks.delete(id);
    cb.fn(data);
  }

  // The native side answers with the JSON text of {ok, value}, parsed here.
  async function invoke(cmd, args, options) {
    void options;
    const text = await send({ cmd: String(cmd), args: JSON.stringify(args === undefined || args === null ? {} : args) });
    if (typeof text !== 'string') throw 'No answer from the native side';
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      throw 'The answer is not valid JSON';
    }
    if (reply && reply.ok === true) return reply.value;
    throw reply ? reply.value : 'No answer from the native side';
  }

  function convertFileSrc(path, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(String(path));
  }
  // The native side answers file paths as percent-encoded "file://" URLs (get_asset_path): the
  // path is decoded once here and encoded once by convertFileSrc. Text that does not decode
  // (a lone "%") is taken as it stands.
  function fileUrlToAssetUrl(url, protocol) {
    const text = String(url);
    if (!text.startsWith('file://')) throw new TypeError('Not a file:// URL: ' + text);
    let path = text.slice('file://'.length);
    try { path = decodeURIComponent(path); } catch (e) { void e; }
    return convertFileSrc(path, protocol);
  }

  const handlerOfEvent = new Map();
  async function unlistenById(event, eventId) {
    const handler = handlerOfEvent.get(eventId);
    if (handler !== undefined) {
      unregisterCallback(handler);
      handlerOfEvent.delete(eventId);
    }
    await invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }
  function targetOf(options) {
    const t = options && options.target;
    if (typeof t === 'string') return { kind: 'AnyLabel', label: t };
    return t || { kind: 'Any' };
  }
  async function listen(event, handler, options) {
    const handlerId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event: event, target: targetOf(options), handler: handlerId });
    } catch (e) {
      unregisterCallback(handlerId);
      throw e;
    }
    handlerOfEvent.set(eventId, handlerId);
    return () => unlistenById(event, eventId);
  }
  function once(event, handler, options) {
    return listen(event, (message) => {
      unlistenById(event, message.id).catch(() => {});
      handler(message);
    }, options);
  }
  function emit(event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }

  // Native events: one message names the event, its payload and the subscriptions it reaches.
  function deliver(text) {
    const m = JSON.parse(text);
    for (const pair of m.listeners) {
      try {
        runCallback(pair[0], { event: m.event, id: pair[1], payload: m.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // The page's console and its uncaught errors also go to the launcher's log.
  function textOf(args) {
    return args.map((a) => {
      if (typeof a === 'string') return a;
      if (a instanceof Error) return a.stack || String(a);
      try { const s = JSON.stringify(a); return s === undefined ? String(a) : s; } catch (e) { return String(a); }
    }).join(' ').slice(0, 4000);
  }
  function forward(level, args) { send({ kind: 'console', level: level, text: textOf(args) }).catch(() => {}); }
  for (const [name, level] of [['debug', 'debug'], ['log', 'debug'], ['info', 'debug'], ['warn', 'warn'], ['error', 'error']]) {
    const original = console[name].bind(console);
    console[name] = function () { original.apply(null, arguments); forward(level, Array.from(arguments)); };
  }
  window.addEventListener('error', (e) => forward('error', ['Uncaught ' + e.message + ' at ' + e.filename + ':' + e.lineno]));
  window.addEventListener('unhandledrejection', (e) => forward('error', ['Unhandled rejection:', e.reason]));

  // The first frame of the page: the second animation frame after the document is parsed.
  document.addEventListener('DOMContentLoaded', () => {
    requestAnimationFrame(() => requestAnimationFrame(() => send({ kind: 'paint' }).catch(() => {})));
  }, { once: true });

  // The frameless window moves when the page's drag region (class "drag-region") is dragged,
  // and a double click there maximizes or restores it; controls inside the region keep their
  // clicks.
  const controls = 'button, a, input, select, textarea, label, [contenteditable], [role="button"], .no-drag';
  function inDragRegion(target) {
    const el = target instanceof Element ? target : null;
    return !!el && !!el.closest('.drag-region') && !el.closest(controls);
  }
  let press = null;
  document.addEventListener('mousedown', (e) => {
    press = e.button === 0 && e.detail < 2 && inDragRegion(e.target) ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  document.addEventListener('mousemove', (e) => {
    if (!press) return;
    if ((e.buttons & 1) === 0) { press = null; return; }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 4) return;
    press = null;
    invoke('plugin:window|start_dragging', { label: label }).catch(() => {});
  }, true);
  document.addEventListener('mouseup', () => { press = null; }, true);
  document.addEventListener('dblclick', (e) => {
    if (e.button === 0 && inDragRegion(e.target)) invoke('plugin:window|internal_toggle_maximize', { label: label }).catch(() => {});
  }, true);

  Object.defineProperty(window, '__KESTRO_BRIDGE__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      convertFileSrc: convertFileSrc,
      fileUrlToAssetUrl: fileUrlToAssetUrl,
      windowLabel: label,
      event: Object.freeze({ listen: listen, once: once, emit: emit, emitTo: emitTo }),
      _deliver: deliver,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// Edits `text` in place and matches case exactly, which is why the placeholder HANDLER leaves
// `messageHandlers` and `handlerId` in the script alone. `what` must not be empty: an empty text
// is found at every position, so the loop would never end. If `what` does not occur, `text` stays
// as it is.
void replace_all(std::string& text, std::string_view what, const std::string& with) {
  // The next search starts behind the inserted text, so a value that contains its own placeholder
  // is not expanded again and the loop ends. With LABEL found at position p and "main" put in,
  // quotes included, five characters become six and the search goes on at p + 6, the semicolon
  // after the value.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    // The tail of the text moves when the lengths differ and the buffer may be reallocated; `pos`
    // is an index, not an iterator, so it remains valid for the step above.
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

// `handler_name` must be the name under which the native side registered its WebKit message
// handler: if the page has no handler of that name, the script returns early and defines no bridge
// object. `window_label` is sent along with the drag and maximize commands and is shown to the
// page as `windowLabel`. `dump` throws on text that is not valid UTF-8, so all three arguments
// must be UTF-8.
std::string bridge_script(std::string_view token, std::string_view window_label, std::string_view handler_name) {
  // The template is a constant, so each call edits its own copy and finds the placeholders intact.
  std::string script(kScript);
  // JSON string literals are JavaScript string literals too.
  replace_all(script, "HANDLER", nlohmann::json(std::string(handler_name)).dump());
  // Each pass searches the whole script, including the values that earlier passes put in. A
  // handler name must therefore not contain TOKEN or LABEL, and a token must not contain LABEL, or
  // a later pass would replace that part inside the finished literal.
  replace_all(script, "TOKEN", nlohmann::json(std::string(token)).dump());
  // Being last, this value is not searched by another pass and may contain any of the placeholder
  // words. `dump` adds the quotes and escapes what is inside: a label a"b becomes "a\"b", which
  // the page reads back as the same three characters.
  replace_all(script, "LABEL", nlohmann::json(std::string(window_label)).dump());
  // Label and token are now fixed in the text, so a window with another label needs a call of its
  // own.
  return script;
}

}  // namespace kestro::desktop
