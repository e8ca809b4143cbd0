/*
 * Connects page scripts to native commands: bridge_script_text builds the page-side script, and
 * PageBridge provides the methods that script calls over the Qt web channel. The script first
 * calls hello with the invoke key and a random document id, which the bridge stores with the page
 * URL of that moment; invoke, listen, unlisten and open_link are honoured only with that same key
 * and id. Commands and subscriptions also need a grant for both the URL seen at hello and the
 * current URL. Results return through settled keyed by call id, events through event_fired, and
 * replies pass through the host's post function.
 */
#include "platform/desktop/qt/qt_bridge.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <QWebEnginePage>

#include <algorithm>
#include <utility>

#include "core/strict_json.h"
#include "core/url.h"
#include "platform/desktop/qt/qt_text.h"

namespace qm::desktop {

namespace {

// Compares without an early exit, so the time taken says nothing about the key.
bool same_key(const QString& given, const std::string& expected)
{
    // Compares UTF-8 bytes; a length mismatch returns at once, and for equal lengths every byte's
    // XOR is folded into diff so the loop always runs to the end.
    QByteArray bytes = given.toUtf8();
    if (static_cast<std::size_t>(bytes.size()) != expected.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(bytes[static_cast<qsizetype>(i)]) ^ static_cast<unsigned char>(expected[i]);
    return diff == 0;
}

// Accepts 1 to 256 ASCII letters, digits and the marks - / : _; "note:saved" passes, while "note
// saved" fails on the space.
bool valid_event_name(std::string_view name)
{
    if (name.empty() || name.size() > 256)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

// The text is carried as a JSON string, which the page script parses and passes to the promise's
// reject.
ReplyOutcome rejection(std::string text)
{
    return {ReplyOutcome::Kind::rejected, nlohmann::ordered_json(std::move(text)), {}};
}

}  // namespace

// Returns the parser's serialised href rather than the caller's text, and nothing for an
// unparsable URL or a scheme the system does not handle.
std::optional<std::string> outside_link(std::string_view url)
{
    auto parsed = url::parse_url(url);
    if (!parsed)
        return std::nullopt;
    if (!url::is_system_handled_scheme(parsed->scheme))
        return std::nullopt;
    return parsed->href();
}

// Parented to the page, so Qt deletes the bridge with the page; the stored document id stays empty
// until hello, so every call is refused before then.
PageBridge::PageBridge(const BridgeHost& host, QWebEnginePage* page, std::string window_label)
    : QObject(page),
      m_host(host),
      m_page(page),
      m_label(std::move(window_label))
{}

// Empty when there is no page, and the grant check then sees that empty URL.
std::string PageBridge::page_url() const
{
    // The URL of the top frame's document as the engine reports it now, not as the page says.
    return m_page ? m_page->url().toString(QUrl::FullyEncoded).toStdString() : std::string();
}

// Allowed only if both checks allow, unknown only if both are unknown, not_allowed for any mix:
// allowed at hello but unknown now gives not_allowed, a refusal rather than "not found".
GrantTable::Verdict PageBridge::verdict(const std::string& command) const
{
    // Without a grant table every command reads as unknown, which check_call reports as not found.
    if (!m_host.grants)
        return GrantTable::Verdict::unknown;
    // Both the URL the document started under and the top frame's URL now must hold the grant:
    // a navigation under way cannot lend its URL to the document that is still running.
    auto at_start = m_host.grants->check(command, m_label, m_document_url);
    auto now = m_host.grants->check(command, m_label, page_url());
    if (at_start == GrantTable::Verdict::allowed && now == GrantTable::Verdict::allowed)
        return GrantTable::Verdict::allowed;
    if (at_start == GrantTable::Verdict::unknown && now == GrantTable::Verdict::unknown)
        return GrantTable::Verdict::unknown;
    return GrantTable::Verdict::not_allowed;
}

// Checks key, then document id, then grant, and answers the call id itself on each refusal, so the
// page's promise settles and the caller only has to return.
PageBridge::Gate PageBridge::check_call(const QString& key, const QString& document, const QString& id,
                                        const std::string& command)
{
    if (!same_key(key, m_host.invoke_key)) {
        answer(id, rejection("invalid invoke key"));
        return Gate::refused;
    }
    // An empty stored id means no hello has succeeded yet.
    if (m_document.empty() || document.toStdString() != m_document) {
        answer(id, rejection("the page has changed"));
        return Gate::refused;
    }
    switch (verdict(command)) {
    case GrantTable::Verdict::allowed: return Gate::pass;
    case GrantTable::Verdict::not_allowed:
        answer(id, rejection(command + " not allowed on window " + m_label));
        return Gate::refused;
    case GrantTable::Verdict::unknown: break;
    }
    answer(id, rejection("Command " + command + " not found"));
    return Gate::refused;
}

// Silently ignores a wrong key or an id that is empty or over 64 UTF-16 units. Each accepted hello
// starts over: the URL now becomes the document URL that verdict and same_origin_as_document use,
// and earlier subscriptions are dropped.
void PageBridge::hello(const QString& key, const QString& document)
{
    if (!same_key(key, m_host.invoke_key) || document.isEmpty() || document.size() > 64)
        return;
    m_document = document.toStdString();
    m_document_url = page_url();
    m_listening.clear();
}

// Captures a QPointer and the post function rather than this, so a reply that outlives the bridge
// finds self null on the main thread and does nothing; with no post function the outcome is
// dropped.
Reply PageBridge::make_reply(const QString& id)
{
    QPointer<PageBridge> self(this);
    return Reply([self, id, post = m_host.post](ReplyOutcome outcome) {
        // Replies from tasks arrive on workers: the page is only touched on the main thread.
        // Once the program is ending the answer is dropped with the page.
        if (post)
            post([self, id, outcome = std::move(outcome)]() {
                if (self)
                    self->answer(id, outcome);
            });
    });
}

// Compares scheme, host and port of the URL recorded at hello with the current one; the path may
// differ, and an invalid URL on either side counts as another origin.
bool PageBridge::same_origin_as_document() const
{
    QUrl then(QString::fromStdString(m_document_url));
    QUrl now = m_page ? m_page->url() : QUrl();
    return then.isValid() && now.isValid() && then.scheme() == now.scheme() && then.host() == now.host()
        && then.port() == now.port();
}

void PageBridge::open_link(const QString& key, const QString& document, const QString& url)
{
    // Only the bridge script of the top frame's current document knows both; a frame of another
    // origin has no transport at all.
    if (!same_key(key, m_host.invoke_key) || m_document.empty() || document.toStdString() != m_document)
        return;
    // A document whose top frame is already moving to another origin no longer speaks for it.
    if (!same_origin_as_document())
        return;
    // The page gets no answer either way; only the parsed href is opened, and only when the host
    // supplies open_url.
    auto target = outside_link(url.toStdString());
    if (target && m_host.open_url)
        m_host.open_url(*target);
}

// Maps each kind to the string the page script checks: json and error payloads are compact JSON
// text; bytes go as base64, which the script turns back into an ArrayBuffer.
void PageBridge::answer(const QString& id, ReplyOutcome outcome)
{
    switch (outcome.kind) {
    case ReplyOutcome::Kind::resolved_json:
        emit settled(id, QStringLiteral("json"), to_qstring(json::write_compact(outcome.value)));
        return;
    case ReplyOutcome::Kind::resolved_bytes: {
        QByteArray bytes(reinterpret_cast<const char*>(outcome.bytes.data()),
                         static_cast<qsizetype>(outcome.bytes.size()));
        emit settled(id, QStringLiteral("bytes"), QString::fromLatin1(bytes.toBase64()));
        return;
    }
    case ReplyOutcome::Kind::rejected:
        emit settled(id, QStringLiteral("error"), to_qstring(json::write_compact(outcome.value)));
        return;
    }
}

// The key, document and grant are checked before the payload, so a refused call never has its
// arguments decoded.
void PageBridge::invoke(const QString& key, const QString& document, const QString& id, const QString& command,
                        const QString& args_kind, const QString& args)
{
    std::string name = command.toStdString();
    if (check_call(key, document, id, name) == Gate::refused)
        return;

    // The reply exists before decoding, so an argument error is answered through the same posted
    // path as a dispatcher's result.
    Call call{name, nlohmann::ordered_json::object(), m_label, make_reply(id)};
    if (args_kind == QLatin1String("bytes")) {
        // With AbortOnBase64DecodingErrors, a character outside the base64 alphabet fails the
        // decode instead of being skipped.
        auto decoded = QByteArray::fromBase64Encoding(args.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            call.reply.reject("invalid arguments: bad bytes payload");
            return;
        }
        call.args = std::vector<std::uint8_t>(decoded.decoded.begin(), decoded.decoded.end());
    } else if (args_kind == QLatin1String("json")) {
        auto parsed = json::read_json(args.toStdString());
        if (!parsed) {
            call.reply.reject("invalid arguments: " + parsed.error().message);
            return;
        }
        call.args = std::move(*parsed);
    } else {
        call.reply.reject("invalid arguments: unknown payload kind");
        return;
    }

    bool taken = false;
    try {
        // True means the dispatcher took the call; false, or no dispatcher, leads to the not-found
        // rejection below.
        taken = m_host.dispatch && m_host.dispatch(call);
    } catch (...) {
        // The dispatcher must not throw; should it, the call is still answered (by the reply's
        // destructor below, or by a task that kept it).
        return;
    }
    if (!taken)
        call.reply.reject("Command " + name + " not found");
}

// The last two parameters are the kind and text the script's shared call() sends for every method;
// they are unused here.
void PageBridge::listen(const QString& key, const QString& document, const QString& id, const QString& event,
                        const QString&, const QString&)
{
    // Subscribing is gated as the command listen, so a window needs that grant to receive events.
    if (check_call(key, document, id, "listen") == Gate::refused)
        return;
    std::string name = event.toStdString();
    // The name is checked only after the gate; a valid one is stored and the call resolves with
    // JSON null.
    if (!valid_event_name(name)) {
        answer(id, rejection("invalid event name"));
        return;
    }
    m_listening.insert(name);
    answer(id, {ReplyOutcome::Kind::resolved_json, nullptr, {}});
}

void PageBridge::unlisten(const QString& key, const QString& document, const QString& id, const QString& event,
                          const QString&, const QString&)
{
    // Gated as unlisten; the name is erased without validation and the call resolves with null.
    if (check_call(key, document, id, "unlisten") == Gate::refused)
        return;
    m_listening.erase(event.toStdString());
    answer(id, {ReplyOutcome::Kind::resolved_json, nullptr, {}});
}

void PageBridge::deliver_event(const std::string& name, const std::string& payload_json)
{
    // Only names this document subscribed to get through, and the grant is checked again against
    // the current URL.
    if (!m_listening.contains(name))
        return;
    // The page may have moved to another origin since it subscribed.
    if (verdict("listen") != GrantTable::Verdict::allowed)
        return;
    // The payload goes out as JSON text; the script discards the event when it cannot parse it.
    emit event_fired(to_qstring(name), to_qstring(payload_json));
}

namespace {

// The page side of the bridge. Runs at document creation in the top frame's main world, before
// the page's own scripts, and keeps the transport, the key and the channel in its closure.
constexpr std::string_view bridge_js_template = R"JS((function () {
  'use strict';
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
  // A document restored from the page cache introduces itself again.
  window.addEventListener('pageshow', function (e) {
    if (e.persisted) send(function (bridge) { bridge.hello(KEY, DOC); });
  }, true);
  new QWebChannel(port, function (channel) {
    nativeBridge = channel.objects.quillomere_bridge;
    nativeBridge.settled.connect(function (id, kind, payload) {
      var entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      try {
        if (kind === 'json') entry.resolve(JSON.parse(payload));
        else if (kind === 'bytes') entry.resolve(fromBase64(payload));
        else entry.reject(JSON.parse(payload));
      } catch (e) { entry.reject(String(e)); }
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
    nativeBridge.hello(KEY, DOC);
    queue.splice(0).forEach(function (fn) { fn(nativeBridge); });
  });
  function call(method, name, kind, text) {
    return new Promise(function (resolve, reject) {
      var id = randomId();
      pending.set(id, { resolve: resolve, reject: reject });
      send(function (bridge) { bridge[method](KEY, DOC, id, name, kind, text); });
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
)JS";

// Loads Qt's web channel client from its resource path; empty when the resource cannot be opened.
std::string read_qwebchannel_js()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

// Replaces only the first occurrence and does nothing when the mark is absent.
void replace_once(std::string& text, std::string_view mark, std::string_view with)
{
    auto at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), with);
}

}  // namespace

// @KEY@ sits before @QWEBCHANNEL@ in the template, so the library text inserted first cannot
// supply the first @KEY@ match, and the key, inserted last, is never searched for a mark.
std::string bridge_script_text(std::string_view invoke_key)
{
    std::string script(bridge_js_template);
    replace_once(script, "@QWEBCHANNEL@", read_qwebchannel_js());
    // Written as a JSON string literal, so quotes and backslashes in the key are escaped and it
    // lands in the script as one valid string.
    replace_once(script, "@KEY@", json::write_compact(nlohmann::ordered_json(std::string(invoke_key))));
    return script;
}

}  // namespace qm::desktop
