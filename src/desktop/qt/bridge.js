// The page side of the bridge: defines window.quillomere (invoke, listen) over the page's own
// channel to the native bridge. The window's origins, the key and Qt's channel client are filled
// in when a window is made.
(function () {
  'use strict';
  // Only a document whose own origin is one of the window's gets anything, checked before the key
  // is bound or the transport touched. The document's own origin, not its address's: a page served
  // sandboxed, or the engine's error page, shows an address of the window's origin while its own
  // origin is opaque ("null"). Read at document creation, before any page script could run.
  var ORIGIN = self.origin;
  if (@ORIGINS@.indexOf(ORIGIN) < 0) return;
  if (window.top !== window || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  if (Object.prototype.hasOwnProperty.call(window, 'quillomere')) return;
  // Our own port onto the transport: the send function is taken now, so page scripts that wrap
  // qt.webChannelTransport later never see the messages that carry the key.
  var transport = qt.webChannelTransport;
  var rawSend = transport.send.bind(transport);
  var port = { send: function (message) { rawSend(message); }, onmessage: null };
  transport.onmessage = function (message) { if (port.onmessage) port.onmessage(message); };
  var KEY = @KEY@;
@QWEBCHANNEL@
  var pending = new Map();
  var handlers = new Map();
  var DOC = '';
  var nativeBridge = null;
  var queue = [];
  function randomId() {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  }
  function toBase64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    var raw = atob(text), bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }
  function send(fn) { if (nativeBridge) fn(nativeBridge); else queue.push(fn); }
  DOC = randomId();
  // Call ids: a random part of this document's and a counter, unique per call without asking
  // the random source every time.
  var ID_PREFIX = randomId().slice(0, 16), lastId = 0;
  function callId() { return ID_PREFIX + (++lastId).toString(36); }
  // A document restored from the page cache introduces itself again.
  window.addEventListener('pageshow', function (e) {
    if (e.persisted) send(function (bridge) { bridge.hello(KEY, DOC, ORIGIN); });
  }, true);
  // The call method by its full signature, which the channel invokes by index without
  // matching overloads by name on every call.
  var callMethod = null;
  new QWebChannel(port, function (channel) {
    nativeBridge = channel.objects.quillomere_bridge;
    callMethod = nativeBridge['call(QString)'] || nativeBridge.call;
    nativeBridge.settled.connect(function (id, answer) {
      var entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      settle(entry, answer);
    });
    nativeBridge.event_fired.connect(function (name, payload) {
      var set = handlers.get(name);
      if (!set) return;
      var value;
      try { value = JSON.parse(payload); } catch (e) { return; }
      Array.from(set).forEach(function (handler) {
        try { handler({ event: name, payload: value }); } catch (e) { setTimeout(function () { throw e; }); }
      });
    });
    nativeBridge.hello(KEY, DOC, ORIGIN);
    queue.splice(0).forEach(function (fn) { fn(nativeBridge); });
  });
  // An answer is one letter for its kind ('j' JSON, 'b' Base64 bytes, 'e' a rejection as JSON)
  // and its payload.
  function settle(entry, answer) {
    var kind = answer.charAt(0), payload = answer.slice(1);
    try {
      if (kind === 'j') entry.resolve(JSON.parse(payload));
      else if (kind === 'b') entry.resolve(fromBase64(payload));
      else entry.reject(JSON.parse(payload));
    } catch (e) { entry.reject(String(e)); }
  }
  // A call travels as one text, fields parted by spaces: key, document, call id, method,
  // argument kind, the name's length, then the name and right after it the argument text. Key
  // and document stay the same for the document's life.
  var HEAD = KEY + ' ' + DOC + ' ';
  // A call answered at once comes back as the method's own return value; an empty one means the
  // answer follows later through the settled signal, under the call's id. The channel delivers
  // in order, so the empty return value always comes before that signal.
  function call(method, name, kind, text) {
    return new Promise(function (resolve, reject) {
      var id = callId(), entry = { resolve: resolve, reject: reject };
      var packed = HEAD + id + ' ' + method + ' ' + kind + ' ' + name.length + ' ' + name + text;
      var answered = function (answer) {
        if (typeof answer !== 'string') return;
        if (answer === '') pending.set(id, entry);
        else settle(entry, answer);
      };
      if (callMethod) callMethod(packed, answered);
      else queue.push(function () { callMethod(packed, answered); });
    });
  }
  function invoke(command, args) {
    var kind = 'json', text;
    try {
      if (args instanceof ArrayBuffer) { kind = 'bytes'; text = toBase64(new Uint8Array(args)); }
      else if (ArrayBuffer.isView(args)) {
        kind = 'bytes';
        text = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        text = JSON.stringify(args === undefined ? {} : args);
        if (text === undefined) text = '{}';
      }
    } catch (e) { return Promise.reject(String(e)); }
    return call('invoke', String(command), kind, text);
  }
  function listen(event, handler) {
    var name = String(event);
    if (typeof handler !== 'function') return Promise.reject('handler is not a function');
    return call('listen', name, 'json', '{}').then(function () {
      var set = handlers.get(name);
      if (!set) { set = new Set(); handlers.set(name, set); }
      var entry = function (e) { handler(e); };
      set.add(entry);
      var done = false;
      return function unlisten() {
        if (done) return Promise.resolve();
        done = true;
        set.delete(entry);
        if (set.size > 0) return Promise.resolve();
        handlers.delete(name);
        return call('unlisten', name, 'json', '{}');
      };
    });
  }
  // Link clicks that ask for a new window ("_blank", or Ctrl or Shift held) go to the system's
  // handler instead: a primary-button click without Meta or Alt that the page left alone. The
  // listener sits on the window in the bubble phase, so the page's own handlers on the link and
  // the document run first and can claim the click with preventDefault.
  var OUTSIDE = ['http:', 'https:', 'mailto:', 'tel:'];
  var Anchor = window.HTMLAnchorElement, Area = window.HTMLAreaElement, Url = window.URL;
  function clickedLink(e) {
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [e.target];
    for (var i = 0; i < path.length; ++i) {
      var node = path[i];
      if ((node instanceof Anchor || node instanceof Area) && node.hasAttribute('href')) return node;
    }
    return null;
  }
  function linkTarget(link) {
    var target = link.getAttribute('target');
    if (target === null) {
      var base = document.querySelector('base[target]');
      target = base ? base.getAttribute('target') : '';
    }
    return target.toLowerCase();
  }
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var link = clickedLink(e);
    if (!link) return;
    var href = link.href, url;
    try { url = new Url(href); } catch (err) { return; }
    if (OUTSIDE.indexOf(url.protocol) < 0) return;
    if (!(e.ctrlKey || e.shiftKey || linkTarget(link) === '_blank')) return;
    e.preventDefault();
    send(function (bridge) { bridge.open_link(KEY, DOC, url.href); });
  });
  Object.defineProperty(window, 'quillomere', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
})();
