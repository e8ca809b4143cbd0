#include "tests/browser/fake_browser.h"

#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/strict_json.h"
#include "core/tsan_hints.h"

namespace qm::browser::test {

void ensure_core_app()
{
    static int argc = 1;
    static char name[] = "browser-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

struct FakeBrowser::Impl {
    Script script;
    QThread thread;
    QObject* home = nullptr;
    QWebSocketServer* server = nullptr;  // on the fake's thread
    QWebSocket* client = nullptr;  // on the fake's thread

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> frames;

    // Runs f on the fake's thread. The hints order, for ThreadSanitizer, the run after the post
    // and, for a blocking call, the caller's return after the run (Qt's queue does both).
    template <class F> void run(F&& f, Qt::ConnectionType type = Qt::QueuedConnection)
    {
        {
            const tsan::Posting posting(home);
            QMetaObject::invokeMethod(home, tsan::posted(home, std::forward<F>(f)), type);
        }
        if (type == Qt::BlockingQueuedConnection)
            tsan::acquired(home);
    }
};

FakeBrowser::Script FakeBrowser::reply_empty()
{
    return [](FakeBrowser& fake, const Json& request) { fake.reply(request, Json::object()); };
}

FakeBrowser::FakeBrowser(Script script) : m_impl(std::make_unique<Impl>())
{
    ensure_core_app();
    m_impl->script = std::move(script);
    m_impl->home = new QObject;
    m_impl->home->moveToThread(&m_impl->thread);
    QObject::connect(&m_impl->thread, &QThread::finished, m_impl->home, &QObject::deleteLater);
    m_impl->thread.start();
    m_impl->run(
        [this] {
            Impl& impl = *m_impl;
            impl.server = new QWebSocketServer(QStringLiteral("fake"), QWebSocketServer::NonSecureMode, impl.home);
            impl.server->listen(QHostAddress::LocalHost, 0);
            m_port = impl.server->serverPort();
            QObject::connect(impl.server, &QWebSocketServer::newConnection, impl.home, [this] {
                Impl& impl = *m_impl;
                // The latest connection is the one the fake talks to; earlier ones stay open
                // until the fake ends, and are freed with its thread's objects.
                impl.client = impl.server->nextPendingConnection();
                impl.client->setParent(impl.home);
                QObject::connect(impl.client, &QWebSocket::textMessageReceived, impl.home, [this](const QString& text) {
                    const std::string frame = text.toStdString();
                    {
                        std::lock_guard lock(m_impl->mutex);
                        m_impl->frames.push_back(frame);
                    }
                    m_impl->changed.notify_all();
                    auto request = qm::json::read_json(frame);
                    if (request && m_impl->script)
                        m_impl->script(*this, *request);
                });
            });
        },
        Qt::BlockingQueuedConnection);
}

FakeBrowser::~FakeBrowser()
{
    m_impl->run(
        [this] {
            if (m_impl->client)
                m_impl->client->abort();
            delete m_impl->client;
            m_impl->client = nullptr;
            m_impl->server->close();
        },
        Qt::BlockingQueuedConnection);
    {
        // Ending the loop is a post as well: it wakes the thread through Qt.
        const tsan::Posting posting(m_impl->home);
        m_impl->thread.quit();
    }
    m_impl->thread.wait();
}

std::string FakeBrowser::url() const
{
    return "ws://127.0.0.1:" + std::to_string(m_port) + "/devtools/browser/fake";
}

void FakeBrowser::send_text(const std::string& text)
{
    m_impl->run([this, text] {
        if (m_impl->client) {
            m_impl->client->sendTextMessage(QString::fromStdString(text));
            m_impl->client->flush();
        }
    });
}

void FakeBrowser::send_binary(const std::string& bytes)
{
    m_impl->run([this, bytes] {
        if (m_impl->client)
            m_impl->client->sendBinaryMessage(QByteArray::fromStdString(bytes));
    });
}

void FakeBrowser::send_ping()
{
    m_impl->run([this] {
        if (m_impl->client)
            m_impl->client->ping("x");
    });
}

void FakeBrowser::drop_client()
{
    m_impl->run([this] {
        if (m_impl->client)
            m_impl->client->abort();
    });
}

void FakeBrowser::reply(const Json& request, const Json& result)
{
    Json reply = Json::object();
    reply["id"] = request["id"];
    reply["result"] = result;
    send_text(qm::json::write_compact(reply));
}

std::vector<std::string> FakeBrowser::frames() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->frames;
}

std::vector<Json> FakeBrowser::requests() const
{
    std::vector<Json> list;
    for (const std::string& frame : frames())
        list.push_back(*qm::json::read_json(frame));
    return list;
}

bool FakeBrowser::wait_frames(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->frames.size() >= n; });
}

}  // namespace qm::browser::test

namespace qm::browser::test {

void MiniBrowserState::close_by_hand(const std::string& target)
{
    std::lock_guard lock(mutex);
    std::erase(open_targets, target);
}

FakeBrowser::Script mini_browser(std::shared_ptr<MiniBrowserState> state)
{
    return [state](FakeBrowser& fake, const Json& request) {
        std::lock_guard lock(state->mutex);
        const std::string method = request["method"];
        const Json& params = request["params"];
        if (std::find(state->failing.begin(), state->failing.end(), method) != state->failing.end()) {
            Json reply{{"id", request["id"]}, {"error", {{"code", -32000}, {"message", method}}}};
            return fake.send_text(qm::json::write_compact(reply));
        }
        if (method == "Target.createTarget") {
            const std::string id = "AB" + std::to_string(state->next_target++);
            state->open_targets.push_back(id);
            return fake.reply(request, Json{{"targetId", id}});
        }
        if (method == "Target.attachToTarget")
            return fake.reply(request, Json{{"sessionId", "S-" + params["targetId"].get<std::string>()}});
        if (method == "Target.getTargets") {
            Json infos = Json::array();
            for (const std::string& id : state->open_targets)
                infos.push_back(Json{{"targetId", id}, {"type", "page"}});
            infos.push_back(Json{{"type", "browser"}});
            return fake.reply(request, Json{{"targetInfos", infos}});
        }
        if (method == "Target.closeTarget") {
            std::erase(state->open_targets, params["targetId"].get<std::string>());
            return fake.reply(request, Json{{"success", true}});
        }
        if (method == "Runtime.evaluate") {
            const std::string expression = params["expression"];
            Json value = "ok";
            if (expression.ends_with(")(\"ready\", null, null)"))
                value = "complete";
            else if (expression.ends_with(")(\"look\", null, null)"))
                value = state->page;
            return fake.reply(request, Json{{"result", {{"type", "object"}, {"value", value}}}});
        }
        fake.reply(request, Json::object());
    };
}

std::vector<std::string> methods_of(const FakeBrowser& fake, std::size_t from)
{
    std::vector<std::string> methods;
    const auto requests = fake.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
        methods.push_back(requests[i]["method"]);
    return methods;
}

std::filesystem::path write_fake_browser_program(const std::filesystem::path& folder)
{
    const auto path = folder / "fake-browser";
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs("#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_BROWSER_ARGS\"; done\n"
               "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) dir=\"${a#--user-data-dir=}\";; esac; done\n"
               "printf '%s\\n/devtools/browser/fake' \"$FAKE_BROWSER_PORT\" > \"$dir/DevToolsActivePort\"\n",
               file);
    std::fclose(file);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace qm::browser::test

namespace qm::browser::test {

SilentPort::SilentPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_fd, 8);
    socklen_t size = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
}

SilentPort::~SilentPort()
{
    ::close(m_fd);
}

int closed_port()
{
    SilentPort released;
    return released.port();
}

}  // namespace qm::browser::test
