#include "browser/devtools.h"

#include <QAbstractSocket>
#include <QNetworkProxy>
#include <QObject>
#include <QThread>
#include <QUrl>
#include <QWebSocket>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "browser/errors.h"
#include "core/pending_calls.h"
#include "core/strict_json.h"
#include "core/tsan_hints.h"

namespace qm::browser {

namespace {

using Clock = std::chrono::steady_clock;

enum class OpenState { waiting, open, failed };

}  // namespace

struct LinkCore {
    LinkLimits limits;
    std::uint16_t port = 0;
    std::atomic<bool> alive{false};
    std::atomic<std::uint64_t> next_id{1};
    // The calls waiting for replies. Closed when the link dies: every waiting call is dropped
    // ("browser_closed") and a call that enters afterwards is refused, so none can wait for a
    // sweep that has already passed.
    PendingCalls<std::uint64_t, DevtoolsOutcome> pending;
    std::function<void()> before_entry;  // set by tests before any call

    // The link's thread and the objects that live on it. `socket` is touched only there.
    QThread thread;
    QObject* home = nullptr;
    QWebSocket* socket = nullptr;

    // The outcome of opening the websocket, for connect_browser.
    std::mutex open_mutex;
    std::condition_variable open_changed;
    OpenState open_state = OpenState::waiting;
    std::string open_error;

    void finish_open(OpenState state, std::string error = {})
    {
        {
            std::lock_guard lock(open_mutex);
            if (open_state != OpenState::waiting)
                return;
            open_state = state;
            open_error = std::move(error);
        }
        open_changed.notify_all();
    }

    // The end of the stream: the link is dead, and every waiting call learns it now.
    void end_link()
    {
        alive.store(false);
        pending.close();
    }

    // On the link's thread: sends one text frame and flushes it. A failed send is not reported:
    // the end of the stream follows and fails the waiting calls.
    void send_now(const QString& text)
    {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->sendTextMessage(text);
        socket->flush();
    }

    // A reply for an id that nobody waits for (any more) is dropped.
    void route_reply(std::uint64_t id, DevtoolsOutcome outcome) { (void)pending.deliver(id, std::move(outcome)); }

    // On the link's thread: answers a page dialog at once, without waiting for the reply (which
    // finds no waiter and is dropped). Accepting only the leave-page question lets navigation go
    // on; alerts, confirms and prompts are dismissed without text.
    void answer_dialog(std::optional<std::string> session, bool accept)
    {
        const std::uint64_t id = next_id.fetch_add(1);
        send_now(QString::fromStdString(
            write_devtools_request(id, "Page.handleJavaScriptDialog", Json{{"accept", accept}}, session)));
    }

    // On the link's thread: one text frame from the browser.
    void read_message(const QString& text)
    {
        DevtoolsMessage message = read_devtools_message(text.toStdString());
        if (auto* reply = std::get_if<DevtoolsReply>(&message))
            route_reply(reply->id, std::move(reply->outcome));
        else if (auto* dialog = std::get_if<DevtoolsDialog>(&message))
            answer_dialog(std::move(dialog->session), dialog->accept);
    }

    // On the link's thread: makes the socket and opens it.
    void open(const QUrl& url)
    {
        socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, home);
        socket->setProxy(QNetworkProxy::NoProxy);  // always 127.0.0.1
        QObject::connect(socket, &QWebSocket::connected, home, [this] {
            alive.store(true);
            finish_open(OpenState::open);
        });
        QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), home,
                         [this](QAbstractSocket::SocketError) {
                             finish_open(OpenState::failed, socket->errorString().toStdString());
                         });
        QObject::connect(socket, &QWebSocket::disconnected, home, [this] {
            finish_open(OpenState::failed, socket->errorString().toStdString());
            end_link();
        });
        QObject::connect(socket, &QWebSocket::textMessageReceived, home,
                         [this](const QString& text) { read_message(text); });
        socket->open(url);
    }

    // On the link's thread: the last step before the thread ends.
    void close_socket()
    {
        if (socket) {
            socket->disconnect(home);
            socket->abort();
            delete socket;
            socket = nullptr;
        }
    }

    template <class F> void post(F&& f)
    {
        const tsan::Posting posting(home);
        QMetaObject::invokeMethod(home, tsan::posted(home, std::forward<F>(f)), Qt::QueuedConnection);
    }

    void start_thread()
    {
        home = new QObject;
        home->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, home, &QObject::deleteLater);
        thread.setObjectName(QStringLiteral("qm-devtools"));
        thread.start();
    }

    void stop_thread()
    {
        if (!thread.isRunning())
            return;
        // Blocking: the socket is closed on its own thread before the loop ends.
        {
            const tsan::Posting posting(home);
            QMetaObject::invokeMethod(home, tsan::posted(home, [this] { close_socket(); }),
                                      Qt::BlockingQueuedConnection);
        }
        tsan::acquired(home);
        {
            // Ending the loop is a post as well: it wakes the thread through Qt.
            const tsan::Posting posting(home);
            thread.quit();
        }
        thread.wait();
        alive.store(false);
    }
};

DevtoolsConnection::DevtoolsConnection(std::shared_ptr<LinkCore> core) : m_core(std::move(core)) {}

DevtoolsConnection::~DevtoolsConnection()
{
    m_core->stop_thread();
}

void DevtoolsConnection::set_before_entry_hook(std::function<void()> hook)
{
    m_core->before_entry = std::move(hook);
}

bool DevtoolsConnection::alive() const
{
    return m_core->alive.load();
}

std::uint16_t DevtoolsConnection::port() const
{
    return m_core->port;
}

std::string write_devtools_request(std::uint64_t id, std::string_view method, const Json& params,
                                   std::optional<std::string_view> session)
{
    Json request = Json::object();
    request["id"] = id;
    request["method"] = std::string(method);
    request["params"] = params;
    if (session)
        request["sessionId"] = std::string(*session);
    return json::write_compact(request);
}

DevtoolsMessage read_devtools_message(std::string_view text)
{
    json::ReadOptions options;
    options.duplicates = json::Duplicates::keep_last;
    auto message = json::read_json(text, options);
    if (!message || !message->is_object())
        return std::monostate{};
    const Json& m = *message;
    auto id = m.find("id");
    if (id != m.end() && id->is_number_unsigned()) {
        auto error = m.find("error");
        if (error != m.end()) {
            std::string why = to_text(BrowserError::reply_error);
            if (error->is_object()) {
                auto text_of = error->find("message");
                if (text_of != error->end() && text_of->is_string())
                    why = text_of->get<std::string>();
            }
            return DevtoolsReply{id->get<std::uint64_t>(), std::unexpected(std::move(why))};
        }
        auto result = m.find("result");
        return DevtoolsReply{id->get<std::uint64_t>(), result != m.end() ? *result : Json(nullptr)};
    }
    auto method = m.find("method");
    if (method == m.end() || !method->is_string() || *method != "Page.javascriptDialogOpening")
        return std::monostate{};
    auto params = m.find("params");
    DevtoolsDialog dialog;
    dialog.accept = params != m.end() && params->is_object() && params->contains("type")
        && (*params)["type"].is_string() && (*params)["type"] == "beforeunload";
    auto session_id = m.find("sessionId");
    if (session_id != m.end() && session_id->is_string())
        dialog.session = session_id->get<std::string>();
    return dialog;
}

std::expected<BrowserLink, std::string> connect_browser(const std::string& url, LinkLimits limits)
{
    const QUrl address(QString::fromStdString(url));
    auto core = std::make_shared<LinkCore>();
    core->limits = limits;
    core->port = static_cast<std::uint16_t>(address.port(0));
    core->start_thread();
    // From here the connection owns the thread: dropping it on any failure stops the thread.
    auto connection = std::make_shared<DevtoolsConnection>(core);
    core->post([raw = core.get(), address] { raw->open(address); });
    {
        std::unique_lock lock(core->open_mutex);
        core->open_changed.wait_for(lock, limits.connect_wait, [&] { return core->open_state != OpenState::waiting; });
        if (core->open_state == OpenState::waiting)
            return failure(FailedStage::connect, to_text(BrowserError::timeout));
        if (core->open_state == OpenState::failed)
            return failure(FailedStage::connect, core->open_error);
    }
    // The link's first request keeps the driven browser from downloading files; whatever comes
    // back is ignored.
    (void)call_devtools(*connection, "Browser.setDownloadBehavior", Json{{"behavior", "deny"}});
    return BrowserLink{std::move(connection), {}};
}

DevtoolsOutcome call_devtools(DevtoolsConnection& connection, std::string_view method, Json params,
                              std::optional<std::string_view> session)
{
    LinkCore& core = connection.core();
    const auto closed = [] { return DevtoolsOutcome(failure(BrowserError::browser_closed)); };
    if (!core.alive.load())
        return closed();
    const std::uint64_t id = core.next_id.fetch_add(1);
    const QString text = QString::fromStdString(write_devtools_request(id, method, params, session));
    if (core.before_entry)
        core.before_entry();
    // The entry exists before the request is sent, so a reply never arrives before its waiter.
    // A link that died since the check above has closed the table and refuses the entry.
    auto slot = core.pending.enter(id);
    if (!slot)
        return closed();
    core.post([raw = &core, text] { raw->send_now(text); });
    auto outcome = slot->wait_until(Clock::now() + core.limits.reply_wait);
    if (outcome)
        return std::move(*outcome);
    if (outcome.error() == SlotMissing::dropped)
        return closed();
    core.pending.forget(id);
    // A reply may have slipped in between the deadline and the removal.
    if (auto late = slot->wait_until(Clock::now()))
        return std::move(*late);
    return failure(BrowserError::timeout);
}

}  // namespace qm::browser
