#include "desktop/qt/qt_bridge.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include <algorithm>
#include <initializer_list>
#include <thread>
#include <utility>

#include "core/strict_json.h"
#include "core/url.h"
#include "desktop/qt/qt_text.h"

namespace qm::desktop {

namespace {

// Compares without an early exit, so the time taken says nothing about the key.
// The key is ASCII: compared unit by unit with its bytes.
bool same_key(QStringView given, std::string_view expected)
{
    if (static_cast<std::size_t>(given.size()) != expected.size())
        return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= given[static_cast<qsizetype>(i)].unicode() ^ static_cast<unsigned char>(expected[i]);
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

ReplyOutcome resolved_null()
{
    return {ReplyOutcome::Kind::resolved_json, nullptr, {}};
}

constexpr int packed_fields = 5;  // before the name's length

}  // namespace

std::optional<PackedCall> unpack_call(QStringView packed)
{
    QStringView* fields[packed_fields] = {};
    PackedCall call;
    fields[0] = &call.key;
    fields[1] = &call.document;
    fields[2] = &call.id;
    fields[3] = &call.method;
    fields[4] = &call.args_kind;
    qsizetype at = 0;
    for (auto* field : fields) {
        auto space = packed.indexOf(QLatin1Char(' '), at);
        if (space < 0)
            return std::nullopt;
        *field = packed.sliced(at, space - at);
        at = space + 1;
    }
    // The name's length: at most nine digits, then a space.
    qsizetype length = 0;
    qsizetype digits = 0;
    for (; at < packed.size() && packed[at] >= u'0' && packed[at] <= u'9'; ++at, ++digits) {
        if (digits == 9)
            return std::nullopt;
        length = length * 10 + (packed[at].unicode() - u'0');
    }
    if (digits == 0 || at >= packed.size() || packed[at] != u' ')
        return std::nullopt;
    ++at;
    if (length > packed.size() - at)
        return std::nullopt;
    call.name = packed.sliced(at, length).toUtf8().toStdString();
    call.args = packed.sliced(at + length);
    return call;
}

std::optional<std::string> outside_link(std::string_view url)
{
    auto parsed = url::parse_url(url);
    if (!parsed)
        return std::nullopt;
    if (!url::is_system_handled_scheme(parsed->scheme))
        return std::nullopt;
    return parsed->href();
}

// The answer of a call while invoke runs: a reply settled on the main thread before the
// dispatcher returns lands here and goes back as invoke's return value. Read and written on the
// main thread only.
struct PageBridge::AnswerSlot {
    bool dispatching = true;
    std::optional<ReplyOutcome> answer;
};

PageBridge::PageBridge(const BridgeHost& host, QWebEnginePage* page, std::string window_label)
    : QObject(page),
      m_host(host),
      m_page(page),
      m_label(std::move(window_label)),
      m_frame(host.grants, m_label)
{
    if (!page)
        return;
    // A main-frame load that failed leaves the engine's error document under the failed URL.
    // Loads that stopped (refused, answered without content, turned into a download) leave the
    // document that was there.
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
            m_frame.load_failed();
    });
}

const PageAddress& PageBridge::page_address()
{
    // The URL of the top frame's document as the engine reports it now, not as the page says.
    QUrl now = m_page ? m_page->url() : QUrl();
    // The engine hands out copies of the URL it keeps: while that stays the same, so does the
    // shared data, and the full comparison is not needed.
    if (now.data_ptr() != m_page_url.data_ptr()) {
        if (now != m_page_url)
            m_page_address = PageAddress(now.toString(QUrl::FullyEncoded).toStdString());
        m_page_url = now;
        m_page_is_document_url = m_page_url == m_document_url;
    }
    return m_page_address;
}

GrantTable::Verdict PageBridge::verdict(const std::string& command)
{
    const PageAddress& now = page_address();
    return m_frame.verdict(command, now, m_page_is_document_url);
}

std::optional<ReplyOutcome> PageBridge::check_call(QStringView key, QStringView document, const std::string& command)
{
    if (!same_key(key, m_host.invoke_key))
        return rejection("invalid invoke key");
    if (m_document.isEmpty() || document != m_document)
        return rejection("the page has changed");
    switch (verdict(command)) {
    case GrantTable::Verdict::allowed: return std::nullopt;
    case GrantTable::Verdict::not_allowed: return rejection(command + " not allowed on window " + m_label);
    case GrantTable::Verdict::unknown: break;
    }
    return rejection("Command " + command + " not found");
}

void PageBridge::hello(const QString& key, const QString& document, const QString& origin)
{
    if (!same_key(key, m_host.invoke_key) || document.isEmpty() || document.size() > 64)
        return;
    // A new document in the top frame: the one before is gone in any case.
    m_document.clear();
    m_listening.clear();
    QUrl url = m_page ? m_page->url() : QUrl();
    if (!m_frame.document_started(PageAddress(url.toString(QUrl::FullyEncoded).toStdString()), origin.toStdString()))
        return;
    m_document = document;
    m_document_url = url;
    m_page_is_document_url = m_page_url == m_document_url;
}

Reply PageBridge::make_reply(std::string id, std::shared_ptr<AnswerSlot> slot)
{
    QPointer<PageBridge> self(this);
    return Reply([self, id = std::move(id), post = m_host.post, slot = std::move(slot),
                  home = std::this_thread::get_id()](ReplyOutcome outcome) {
        // Settled on the main thread while invoke still runs: invoke returns the answer. The
        // thread is compared first, so a worker never reads the slot.
        if (std::this_thread::get_id() == home && slot->dispatching) {
            slot->answer = std::move(outcome);
            return;
        }
        // Replies from tasks arrive on workers: the page is only touched on the main thread.
        // Once the program is ending the answer is dropped with the page.
        if (post)
            post([self, id, outcome = std::move(outcome)]() {
                if (self)
                    emit self->settled(to_qstring(id), encode_answer(outcome));
            });
    });
}

bool PageBridge::same_origin_as_document() const
{
    QUrl now = m_page ? m_page->url() : QUrl();
    return m_document_url.isValid() && now.isValid() && m_document_url.scheme() == now.scheme()
        && m_document_url.host() == now.host() && m_document_url.port() == now.port();
}

void PageBridge::open_link(const QString& key, const QString& document, const QString& url)
{
    // Only the bridge script of the top frame's current document knows both; a frame of another
    // origin has no transport at all.
    if (!same_key(key, m_host.invoke_key) || m_document.isEmpty() || document != m_document)
        return;
    // A document whose top frame is already moving to another origin, or shows the engine's error
    // page, no longer speaks for it.
    if (m_frame.load_has_failed() || !same_origin_as_document())
        return;
    auto target = outside_link(url.toStdString());
    if (target && m_host.open_url)
        m_host.open_url(*target);
}

QString encode_answer(const ReplyOutcome& outcome)
{
    switch (outcome.kind) {
    case ReplyOutcome::Kind::resolved_json: return to_qstring("j" + json::write_compact(outcome.value));
    case ReplyOutcome::Kind::resolved_bytes: {
        QByteArray bytes(reinterpret_cast<const char*>(outcome.bytes.data()),
                         static_cast<qsizetype>(outcome.bytes.size()));
        return QLatin1Char('b') + QString::fromLatin1(bytes.toBase64());
    }
    case ReplyOutcome::Kind::rejected: break;
    }
    return to_qstring("e" + json::write_compact(outcome.value));
}

QString PageBridge::call(const QString& packed)
{
    auto parts = unpack_call(packed);
    // Only the bridge script knows the key, and it always sends a packed call: anything else
    // cannot show the key.
    if (!parts)
        return encode_answer(rejection("invalid invoke key"));
    std::optional<ReplyOutcome> answer;
    if (parts->method == u"invoke")
        answer = invoke(*parts);
    else if (parts->method == u"listen")
        answer = listen(*parts);
    else if (parts->method == u"unlisten")
        answer = unlisten(*parts);
    else
        answer = rejection("invalid invoke key");
    return answer ? encode_answer(*answer) : QString();
}

std::optional<ReplyOutcome> PageBridge::invoke(const PackedCall& packed)
{
    if (auto refused = check_call(packed.key, packed.document, packed.name))
        return refused;

    auto slot = std::make_shared<AnswerSlot>();
    run_call(Call{packed.name, nlohmann::ordered_json::object(), m_label,
                  make_reply(packed.id.toString().toStdString(), slot)},
             packed.args_kind, packed.args);
    slot->dispatching = false;
    return std::move(slot->answer);
}

void PageBridge::run_call(Call call, QStringView args_kind, QStringView args)
{
    if (args_kind == u"bytes") {
        auto decoded = QByteArray::fromBase64Encoding(args.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            call.reply.reject("invalid arguments: bad bytes payload");
            return;
        }
        call.args = std::vector<std::uint8_t>(decoded.decoded.begin(), decoded.decoded.end());
    } else if (args_kind == u"json") {
        QByteArray text = args.toUtf8();
        auto parsed = json::read_json(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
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
        // destructor as this returns, or by a task that kept it).
        return;
    }
    if (!taken)
        call.reply.reject("Command " + call.command + " not found");
}

ReplyOutcome PageBridge::listen(const PackedCall& packed)
{
    if (auto refused = check_call(packed.key, packed.document, "listen"))
        return *refused;
    if (!valid_event_name(packed.name))
        return rejection("invalid event name");
    m_listening.insert(packed.name);
    return resolved_null();
}

ReplyOutcome PageBridge::unlisten(const PackedCall& packed)
{
    if (auto refused = check_call(packed.key, packed.document, "unlisten"))
        return *refused;
    m_listening.erase(packed.name);
    return resolved_null();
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

// Fills the marks in their order, each searched for after the text put in for the one before,
// so that no filling is read as a mark.
std::string fill_marks(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> marks)
{
    std::string out;
    std::size_t at = 0;
    for (const auto& [mark, with] : marks) {
        auto found = text.find(mark, at);
        if (found == std::string_view::npos)
            continue;
        out.append(text.substr(at, found - at));
        out.append(with);
        at = found + mark.size();
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

std::string bridge_script_text(std::string_view invoke_key, const std::vector<std::string>& origins)
{
    auto origin_list = nlohmann::ordered_json::array();
    for (const auto& origin : origins)
        origin_list.push_back(origin);
    return fill_marks(bridge_script_template(),
                      {{"@ORIGINS@", json::write_compact(origin_list)},
                       {"@KEY@", json::write_compact(nlohmann::ordered_json(std::string(invoke_key)))},
                       {"@QWEBCHANNEL@", read_qwebchannel_js()}});
}

}  // namespace qm::desktop
