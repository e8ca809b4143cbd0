#include "desktop/qt/qt_bridge.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <QWebEnginePage>

#include <algorithm>
#include <utility>

#include "core/strict_json.h"
#include "core/url.h"
#include "desktop/qt/qt_text.h"

namespace qm::desktop {

namespace {

// Compares without an early exit, so the time taken says nothing about the key.
bool same_key(const QString& given, const std::string& expected)
{
    QByteArray bytes = given.toUtf8();
    if (static_cast<std::size_t>(bytes.size()) != expected.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(bytes[static_cast<qsizetype>(i)]) ^ static_cast<unsigned char>(expected[i]);
    return diff == 0;
}

bool valid_event_name(std::string_view name)
{
    if (name.empty() || name.size() > 256)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

ReplyOutcome rejection(std::string text)
{
    return {ReplyOutcome::Kind::rejected, nlohmann::ordered_json(std::move(text)), {}};
}

}  // namespace

std::optional<std::string> outside_link(std::string_view url)
{
    auto parsed = url::parse_url(url);
    if (!parsed)
        return std::nullopt;
    if (!url::is_system_handled_scheme(parsed->scheme))
        return std::nullopt;
    return parsed->href();
}

PageBridge::PageBridge(const BridgeHost& host, QWebEnginePage* page, std::string window_label)
    : QObject(page),
      m_host(host),
      m_page(page),
      m_label(std::move(window_label))
{}

std::string PageBridge::page_url() const
{
    // The URL of the top frame's document as the engine reports it now, not as the page says.
    return m_page ? m_page->url().toString(QUrl::FullyEncoded).toStdString() : std::string();
}

GrantTable::Verdict PageBridge::verdict(const std::string& command) const
{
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

PageBridge::Gate PageBridge::check_call(const QString& key, const QString& document, const QString& id,
                                        const std::string& command)
{
    if (!same_key(key, m_host.invoke_key)) {
        answer(id, rejection("invalid invoke key"));
        return Gate::refused;
    }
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

void PageBridge::hello(const QString& key, const QString& document)
{
    if (!same_key(key, m_host.invoke_key) || document.isEmpty() || document.size() > 64)
        return;
    m_document = document.toStdString();
    m_document_url = page_url();
    m_listening.clear();
}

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
    auto target = outside_link(url.toStdString());
    if (target && m_host.open_url)
        m_host.open_url(*target);
}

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

void PageBridge::invoke(const QString& key, const QString& document, const QString& id, const QString& command,
                        const QString& args_kind, const QString& args)
{
    std::string name = command.toStdString();
    if (check_call(key, document, id, name) == Gate::refused)
        return;

    Call call{name, nlohmann::ordered_json::object(), m_label, make_reply(id)};
    if (args_kind == QLatin1String("bytes")) {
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
        taken = m_host.dispatch && m_host.dispatch(call);
    } catch (...) {
        // The dispatcher must not throw; should it, the call is still answered (by the reply's
        // destructor below, or by a task that kept it).
        return;
    }
    if (!taken)
        call.reply.reject("Command " + name + " not found");
}

void PageBridge::listen(const QString& key, const QString& document, const QString& id, const QString& event,
                        const QString&, const QString&)
{
    if (check_call(key, document, id, "listen") == Gate::refused)
        return;
    std::string name = event.toStdString();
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
    if (check_call(key, document, id, "unlisten") == Gate::refused)
        return;
    m_listening.erase(event.toStdString());
    answer(id, {ReplyOutcome::Kind::resolved_json, nullptr, {}});
}

void PageBridge::deliver_event(const std::string& name, const std::string& payload_json)
{
    if (!m_listening.contains(name))
        return;
    // The page may have moved to another origin since it subscribed.
    if (verdict("listen") != GrantTable::Verdict::allowed)
        return;
    emit event_fired(to_qstring(name), to_qstring(payload_json));
}

namespace {

std::string read_qwebchannel_js()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

void replace_once(std::string& text, std::string_view mark, std::string_view with)
{
    auto at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), with);
}

}  // namespace

std::string bridge_script_text(std::string_view invoke_key)
{
    std::string script(bridge_script_template());
    replace_once(script, "@QWEBCHANNEL@", read_qwebchannel_js());
    replace_once(script, "@KEY@", json::write_compact(nlohmann::ordered_json(std::string(invoke_key))));
    return script;
}

}  // namespace qm::desktop
