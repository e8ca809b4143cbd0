/*
 * Implements the end-to-end rig: polling helpers that pump a nested Qt event loop, child processes
 * that are stopped on destruction, the Python web server, the program's environment and DevTools
 * page driving. AppServer starts the server script and reads its "ready <port>" line. ProgramEnv
 * builds a temporary home, a fake xdg-open and a free DevTools port, and ProgramRun combines them
 * to start the program and attach to its main page. PageDriver sends Runtime.evaluate messages
 * over a websocket and matches each reply by id in a map that the handler connected in
 * DevToolsPort::attach fills. Every wait needs the application object that ensure_qt_app creates
 * on demand.
 */
#include "tests/e2e/support/rig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>

#include <unistd.h>

// For a string value "a", the array text is ["a"], 5 characters; mid(1, 3) leaves "a" with its
// quotes.
void PrintTo(const QJsonValue& value, std::ostream* out)
{
    // A document holds an array or an object: the value goes in an array, whose brackets are cut.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    *out << text.mid(1, text.size() - 2).toStdString();
}

namespace qm::e2e {

void ensure_qt_app()
{
    // An existing application object, such as one a test made itself, is kept as it is.
    if (QCoreApplication::instance())
        return;
    // QCoreApplication holds a reference to argc and uses argv for its lifetime, so both are
    // static; the object is never deleted and lasts until the process ends.
    static int argc = 1;
    static char name[] = "e2e";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

int free_port()
{
    // Port 0 lets the system pick a free port. The server is destroyed on return, which releases
    // the port for the caller to reuse, and 0 is returned when listening fails.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // Sockets, replies and child processes only move on while the event loop runs.
    return qm::test::eventually(condition, timeout, [] {
        // Each poll runs the loop for at most 25 ms, so signals are delivered between checks of
        // the condition.
        QEventLoop loop;
        QTimer::singleShot(25, &loop, &QEventLoop::quit);
        loop.exec();
    });
}

Child::~Child()
{
    if (!m_process)
        return;
    // Terminates first, then kills if the process is still alive after 5 s. Each wait is capped at
    // 5 s, so destruction takes at most about 10 s.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
}

bool Child::start(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    // The child's stderr goes straight to the test's stderr, while its stdout stays readable,
    // which AppServer needs for its ready line.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(program, args);
    // True only when the process has started within 10 s.
    return m_process->waitForStarted(10000);
}

bool Child::running() const
{
    // False before start as well as after the process has ended.
    return m_process && m_process->state() != QProcess::NotRunning;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout)
{
    if (!m_process)
        return std::nullopt;
    // The exit status is not checked, so the caller gets exitCode() however the process ended.
    if (!wait_until([&] { return m_process->state() == QProcess::NotRunning; }, timeout))
        return std::nullopt;
    return m_process->exitCode();
}

AppServer::AppServer(int port)
{
    ensure_qt_app();
    auto script = qm::test::source_dir() / "e2e/support/app_server.py";
    // If python3 does not start, m_port stays 0 and ok() is false.
    if (!m_child.start(QStringLiteral("python3"), {QString::fromStdString(script.string()), QString::number(port)},
                       QProcessEnvironment::systemEnvironment()))
        return;
    QString line;
    // Takes only the first complete output line; the wait also ends when the server exits before
    // printing one.
    wait_until(
        [&] {
            if (m_child.process().canReadLine())
                line = QString::fromUtf8(m_child.process().readLine()).trimmed();
            return !line.isEmpty() || !m_child.running();
        },
        std::chrono::seconds(250));
    // For "ready 8123", mid(6) yields "8123". Any other line, or none, leaves m_port at 0.
    if (line.startsWith(QStringLiteral("ready ")))
        m_port = line.mid(6).toInt();
}

PageDriver::~PageDriver()
{
    // The socket is created raw in attach and owned here; deleting it also drops the message
    // handler connected to it.
    if (m_socket) {
        m_socket->close();
        delete m_socket;
    }
}

std::expected<QJsonValue, QString> PageDriver::eval(const QString& expression, std::chrono::milliseconds timeout)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return std::unexpected(QStringLiteral("not connected"));
    // Ids start at 1 and grow with each call, so each reply in m_replies is matched to its own
    // request.
    int id = m_next_id++;
    // awaitPromise waits for a returned promise to settle, returnByValue sends the result as JSON
    // rather than an object handle, and userGesture runs the expression as if the user had acted.
    QJsonObject params{
        {"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}};
    QJsonObject message{{"id", id}, {"method", "Runtime.evaluate"}, {"params", params}};
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // A page that closes (its window destroyed, the program gone) ends the wait at once.
    const auto answered_or_closed = [&] {
        return m_replies.contains(id) || m_socket->state() != QAbstractSocket::ConnectedState;
    };
    // The two failures are told apart: either the deadline passed, or the socket left the
    // connected state with no reply for this id.
    if (!wait_until(answered_or_closed, timeout))
        return std::unexpected(QStringLiteral("no answer in time"));
    if (!m_replies.contains(id))
        return std::unexpected(QStringLiteral("the page's socket closed"));
    QJsonObject reply = m_replies[id].toObject();
    // Erased once read, so a later call never sees this reply again.
    m_replies.erase(id);
    // A protocol-level error, such as a bad method or bad params, carries its own message.
    if (reply.contains("error"))
        return std::unexpected(reply["error"].toObject()["message"].toString());
    QJsonObject result = reply["result"].toObject();
    // A thrown exception or a rejected promise: its description is preferred, and the details'
    // text is used when there is no description.
    if (result.contains("exceptionDetails")) {
        QJsonObject details = result["exceptionDetails"].toObject();
        QJsonObject exception = details["exception"].toObject();
        return std::unexpected(exception.contains("description") ? exception["description"].toString()
                                                                 : details["text"].toString());
    }
    return result["result"].toObject()["value"];
}

QJsonValue PageDriver::invoke(const QString& command, const QString& args_js)
{
    // The command is quoted as a JS string by writing it as a one-element JSON array and cutting
    // the brackets, so test_echo becomes "test_echo". args_js is pasted in as source and must be a
    // JS expression. A resolved undefined becomes null so that the ok key survives JSON.
    QString expression =
        QStringLiteral("window.quillomere.invoke(%1, %2).then(v => ({ok: v === undefined ? null : v}), "
                       "e => ({err: e}))")
            .arg(QString::fromUtf8(QJsonDocument(QJsonArray{command}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                 args_js);
    auto value = eval(expression);
    // Evaluation failures are folded into the returned object under eval_failed, so callers
    // compare a single JSON value.
    if (!value)
        return QJsonObject{{"eval_failed", value.error()}};
    return *value;
}

std::vector<QString> DevToolsPort::page_urls()
{
    ensure_qt_app();
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(m_port)));
    QNetworkReply* reply = manager.get(request);
    wait_until([&] { return reply->isFinished(); }, std::chrono::seconds(5));
    std::vector<QString> urls;
    // An unfinished or failed request gives an empty list; only targets of type page are kept.
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        for (const auto& target : QJsonDocument::fromJson(reply->readAll()).array()) {
            QJsonObject object = target.toObject();
            if (object["type"].toString() == "page")
                urls.push_back(object["url"].toString());
        }
    }
    reply->deleteLater();
    return urls;
}

std::unique_ptr<PageDriver> DevToolsPort::attach(const std::function<bool(const QString&)>& match,
                                                 std::chrono::milliseconds timeout)
{
    ensure_qt_app();
    QNetworkAccessManager manager;
    QString socket_url;
    QString page_url;
    // Polls the target list until a matching page appears or the timeout passes. Each poll sends a
    // fresh request and may itself wait up to 5 s.
    wait_until(
        [&] {
            QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(m_port)));
            QNetworkReply* reply = manager.get(request);
            wait_until([&] { return reply->isFinished(); }, std::chrono::seconds(5));
            if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
                for (const auto& target : QJsonDocument::fromJson(reply->readAll()).array()) {
                    QJsonObject object = target.toObject();
                    // The first matching page in the endpoint's order wins.
                    if (object["type"].toString() == "page" && match(object["url"].toString())) {
                        socket_url = object["webSocketDebuggerUrl"].toString();
                        page_url = object["url"].toString();
                        break;
                    }
                }
            }
            reply->deleteLater();
            return !socket_url.isEmpty();
        },
        timeout);
    if (socket_url.isEmpty())
        return nullptr;
    auto driver = std::make_unique<PageDriver>();
    driver->m_url = page_url;
    driver->m_socket = new QWebSocket();
    PageDriver* raw = driver.get();
    QObject::connect(driver->m_socket, &QWebSocket::textMessageReceived, [raw](const QString& text) {
        QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Only messages with an id are replies; protocol events carry none and are dropped.
        if (message.contains("id"))
            raw->m_replies[message["id"].toInt()] = message;
    });
    driver->m_socket->open(QUrl(socket_url));
    // On a connection timeout the driver is destroyed on return, which closes and deletes its
    // socket.
    if (!wait_until([&] { return raw->m_socket->state() == QAbstractSocket::ConnectedState; },
                    std::chrono::seconds(10)))
        return nullptr;
    // The bridge settles its channel shortly after the document is created.
    wait_until(
        [&] {
            auto ready =
                raw->eval(QStringLiteral("typeof window.quillomere === 'object' && document.readyState === 'complete'"),
                          std::chrono::seconds(5));
            return ready && ready->toBool();
        },
        std::chrono::seconds(10));
    return driver;
}

ProgramEnv::ProgramEnv()
{
    ensure_qt_app();
    // The runtime folder is left with owner-only permissions (0700), as XDG requires of a runtime
    // directory.
    std::filesystem::create_directories(home() / ".local/share");
    std::filesystem::create_directories(home() / ".config");
    std::filesystem::create_directories(home() / "run");
    std::filesystem::permissions(home() / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(fake_bin());
    auto opener = fake_bin() / "xdg-open";
    // The fake opener appends its first argument to opened_log, whose path is put in single
    // quotes.
    qm::test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log().string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // Chosen once here, then handed to the program's web engine through
    // QTWEBENGINE_REMOTE_DEBUGGING.
    m_devtools_port = free_port();
}

QProcessEnvironment ProgramEnv::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto q = [](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
    env.insert("HOME", q(home()));
    env.insert("XDG_DATA_HOME", q(home() / ".local/share"));
    env.insert("XDG_CONFIG_HOME", q(home() / ".config"));
    env.insert("XDG_CACHE_HOME", q(home() / ".cache"));
    env.insert("XDG_RUNTIME_DIR", q(home() / "run"));
    env.insert("QM_DESKTOP_DEBUG", q(debug_log()));
    // A QM_BROWSER set in the test's own environment never reaches the program.
    env.remove("QM_BROWSER");
    // fake_bin comes first on PATH, so the fake xdg-open is found before any real one.
    env.insert("PATH", q(fake_bin()) + ":" + env.value("PATH"));
    env.insert("QTWEBENGINE_REMOTE_DEBUGGING", QStringLiteral("127.0.0.1:%1").arg(m_devtools_port));
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Chromium's sandbox refuses to run as root, so it is turned off only in that case.
    if (geteuid() == 0)
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return env;
}

// Members are built in declaration order (m_app, m_env, m_program, m_port), so the server starts
// first and m_env exists before m_port reads its port.
ProgramRun::ProgramRun() : m_app(app_port), m_port(m_env.devtools_port()) {}

bool ProgramRun::start(const QStringList& args)
{
    // The program is not started when the web server did not report a port.
    return m_app.ok()
        && m_program.start(QString::fromStdString(qm::test::program_path().string()), args, m_env.environment());
}

std::unique_ptr<PageDriver> ProgramRun::main_page()
{
    if (!m_program.running()) {
        ADD_FAILURE() << "the program is not running";
        return nullptr;
    }
    // Matches pages on the app origin but not the menubar page, so the main window's page is
    // picked.
    auto page = m_port.attach([](const QString& url) {
        return url.startsWith(app_origin + "/") && !url.startsWith(app_origin + "/menubar");
    });
    if (!page) {
        ADD_FAILURE() << "the main window's page did not appear";
        return nullptr;
    }
    // Waits up to 20 s more for the bridge object, on top of attach's own best-effort wait.
    if (!wait_until([&] { return page->eval("!!window.quillomere")->toBool(); }, std::chrono::seconds(20))) {
        ADD_FAILURE() << "the main window's page has no bridge";
        return nullptr;
    }
    return page;
}

std::vector<std::string> ProgramEnv::debug_lines() const
{
    return read_lines(debug_log());
}
std::vector<std::string> ProgramEnv::opened_urls() const
{
    return read_lines(opened_log());
}

namespace {

// The standard output of a short command that exited 0 on its own within ten seconds.
std::optional<QString> run_short(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    // Not starting, not exiting within 10 s, crashing or a nonzero exit code all give nullopt.
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

}  // namespace

bool run_tool(const QString& program, const QStringList& args)
{
    // Only the exit counts here; the output is dropped.
    return run_short(program, args).has_value();
}

QString tool_output(const QString& program, const QStringList& args)
{
    // A failure and a successful run with no output both give an empty string.
    return run_short(program, args).value_or(QString());
}

}  // namespace qm::e2e
