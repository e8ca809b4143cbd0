/*
 * Keeps one instance per user with a flock on a lock file in a private runtime folder, and carries
 * a later start's arguments to the lock holder over a Unix socket beside it. claim() takes the
 * lock, and the holder then calls listen(), which serves the socket through QLocalServer. A start
 * that loses the lock calls send_to_first(), which retries connecting until the holder listens,
 * checks the peer's user, sends one length-framed message and waits for a one-byte receipt. On the
 * server, on_readable collects each connection's bytes until the whole message is there, marks the
 * socket done through a property, answers with the receipt and hands the decoded arguments to the
 * handler.
 */
#include "desktop/qt/qt_single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/files.h"

namespace qm::desktop {

namespace {

// A message: a 4-byte big-endian length, then the working folder and each argument, each ended
// by a NUL byte. Arguments are bytes as the system gave them, so no text encoding is imposed.
constexpr std::size_t max_message_bytes = 1 << 20;
// The byte the first instance writes once it has read and decoded a message; any other byte, or
// none, counts as a refusal.
constexpr char receipt_text = 'k';
// One deadline, taken before the first connect, bounds both the connect retries and the wait for
// the receipt.
constexpr auto send_deadline = std::chrono::seconds(5);
// A second start that connects and then says nothing is dropped after this long.
constexpr auto receive_deadline = std::chrono::seconds(10);

// lstat does not follow a symbolic link in the folder's place, so a link fails the directory test;
// mode 0700 passes, while 0750 fails the 077 mask.
bool owned_private_folder(const std::filesystem::path& folder)
{
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// The peer's user must be ours: anyone else could otherwise drive our windows and links.
bool peer_is_same_user(int fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // A failed query counts as a different user, so the peer is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

// Closes the descriptor when it leaves scope, so every early return in send_to_first releases the
// socket; -1 means nothing to close.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

QtSingleInstance::QtSingleInstance(std::string_view identifier, QObject* parent)
    : QObject(parent),
      m_identifier(identifier)
{}

QtSingleInstance::~QtSingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lock_fd >= 0)
        ::close(m_lock_fd);
}

std::expected<std::filesystem::path, std::string> QtSingleInstance::runtime_folder()
{
    // Only an absolute runtime folder that passes the ownership and mode check is used; anything
    // else falls through to the temporary folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        std::filesystem::path folder(runtime);
        if (owned_private_folder(folder))
            return folder;
    }
    // No usable runtime folder: a folder of our own, created user-only; an existing one must be
    // ours and private, or someone else could have put a socket there for us to talk to.
    const char* tmp = std::getenv("TMPDIR");
    // With user id 1000 and no TMPDIR this is /tmp/quillomere-1000; a relative TMPDIR falls back
    // to /tmp as well.
    std::filesystem::path folder =
        std::filesystem::path(tmp && *tmp == '/' ? tmp : "/tmp") / ("quillomere-" + std::to_string(getuid()));
    // EEXIST is accepted because mkdir leaves an existing folder's owner and mode alone; the check
    // below then decides.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(platform::errno_text("runtime folder " + folder.string(), errno));
    if (!owned_private_folder(folder))
        return std::unexpected("the runtime folder " + folder.string() + " is not private to this user");
    return folder;
}

std::expected<bool, std::string> QtSingleInstance::claim()
{
    if (m_lock_fd >= 0)
        return true;
    auto folder = runtime_folder();
    if (!folder)
        return std::unexpected(folder.error());
    const auto lock_path = *folder / (m_identifier + ".lock");
    // O_NOFOLLOW refuses a symbolic link planted as the lock file; only the file's flock matters,
    // never its content.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(platform::errno_text("instance lock", errno));
    // With LOCK_NB a held lock fails at once with EWOULDBLOCK, which means another instance runs
    // and is answered with false, not an error.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return false;
        errno = error;
        return std::unexpected(platform::errno_text("instance lock", errno));
    }
    // The descriptor stays open for the object's life, and the lock lasts exactly as long.
    m_lock_fd = fd;
    return true;
}

std::string QtSingleInstance::encode_message(const std::vector<std::string>& arguments,
                                             const std::string& working_folder)
{
    // Working folder first, every part ended by a NUL: arguments {"qm", "-x"} in /home/u make a
    // 14-byte body "/home/u\0qm\0-x\0" and the header 00 00 00 0E.
    std::string body = working_folder;
    body += '\0';
    for (const std::string& argument : arguments) {
        body += argument;
        body += '\0';
    }
    std::string message(4, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: i = 0 takes bits 24 to 31.
    for (int i = 0; i < 4; ++i)
        message[i] = static_cast<char>((size >> (8 * (3 - i))) & 0xff);
    return message + body;
}

std::expected<std::pair<std::vector<std::string>, std::string>, std::string>
QtSingleInstance::decode_message(std::string_view body)
{
    // A non-empty body ending in NUL yields at least one part, so parts.front() exists and every
    // find below meets a NUL; "\0" alone gives an empty working folder and no arguments.
    if (body.empty() || body.back() != '\0')
        return std::unexpected(std::string("the message is cut short"));
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = body.find('\0', start);
        parts.emplace_back(body.substr(start, end - start));
        start = end + 1;
    }
    std::string working_folder = std::move(parts.front());
    parts.erase(parts.begin());
    return std::pair{std::move(parts), std::move(working_folder)};
}

std::expected<void, std::string> QtSingleInstance::send_to_first(const std::vector<std::string>& arguments,
                                                                 const std::string& working_folder)
{
    auto folder = runtime_folder();
    if (!folder)
        return std::unexpected(folder.error());
    const std::string path = (*folder / (m_identifier + ".sock")).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the memcpy below copies, so a path as
    // long as the array is refused.
    if (path.size() >= sizeof address.sun_path)
        return std::unexpected("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const std::string message = encode_message(arguments, working_folder);
    // Checked before connecting; the listener would abort any declared size over max_message_bytes
    // anyway.
    if (message.size() > max_message_bytes + 4)
        return std::unexpected(std::string("the arguments are too long"));

    // The first instance may still be starting: it holds the lock before it listens.
    const auto deadline = std::chrono::steady_clock::now() + send_deadline;
    Fd socket;
    // Each attempt takes a new socket; a failed one is closed before the 50 ms pause.
    while (true) {
        socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket.fd < 0)
            return std::unexpected(platform::errno_text("socket", errno));
        if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(platform::errno_text("connect to the running instance", errno));
        ::close(socket.fd);
        socket.fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Checked before any byte goes out, so the arguments never reach a listener run by another
    // user.
    if (!peer_is_same_user(socket.fd))
        return std::unexpected(std::string("the running instance belongs to another user"));

    std::size_t sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
        // end the process; a short send resumes from the byte reached.
        const ssize_t n = ::send(socket.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(platform::errno_text("send to the running instance", errno));
        sent += static_cast<std::size_t>(n);
    }
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{socket.fd, POLLIN, 0};
        // The wait gets what is left of the five seconds; past the deadline poll gets 0 and
        // returns at once.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::unexpected(std::string("the running instance did not answer"));
        char receipt = 0;
        // Reads 0 bytes when the first instance closed the connection without a receipt, as after
        // it aborts a bad message.
        const ssize_t n = ::recv(socket.fd, &receipt, 1, 0);
        if (n == 1 && receipt == receipt_text)
            return {};
        return std::unexpected(std::string("the running instance refused the start"));
    }
}

std::expected<void, std::string> QtSingleInstance::listen(Handler handler)
{
    // Holding the lock ensures the socket file removed below belongs to no running instance.
    if (m_lock_fd < 0)
        return std::unexpected(std::string("listen before the instance lock is held"));
    auto folder = runtime_folder();
    if (!folder)
        return std::unexpected(folder.error());
    const QString path = QString::fromStdString((*folder / (m_identifier + ".sock")).string());
    m_handler = std::move(handler);
    m_server = new QLocalServer(this);
    // The socket file is limited to this user; each connection's peer is still checked.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left there is a crashed instance's.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path))
        return std::unexpected("listen on " + path.toStdString() + ": " + m_server->errorString().toStdString());
    connect(m_server, &QLocalServer::newConnection, this, &QtSingleInstance::on_connection);
    return {};
}

void QtSingleInstance::on_connection()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Each socket deletes itself once it disconnects, after the receipt or an abort alike.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peer_is_same_user(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The timer is a child of the socket and dies with it; it aborts only a connection whose
        // message was not read whole.
        QTimer::singleShot(receive_deadline, socket, [socket] {
            if (!socket->property("qm_done").toBool())
                socket->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, guard = QPointer<QLocalSocket>(socket)] {
            if (guard)
                on_readable(guard.data());
        });
        // Bytes may have arrived before the readyRead connection existed, so the socket is read
        // once straight away.
        on_readable(socket);
    }
}

void QtSingleInstance::on_readable(QLocalSocket* socket)
{
    if (socket->property("qm_done").toBool())
        return;
    if (socket->bytesAvailable() < 4)
        return;
    // peek leaves the header buffered, so a partly arrived message is read again from its start on
    // the next readyRead; bytes 00 00 01 00 give 256.
    const QByteArray head = socket->peek(4);
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size = (size << 8) | static_cast<unsigned char>(head[i]);
    // An oversized declared length is refused at once, without waiting for its body.
    if (size > max_message_bytes) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < 4 + static_cast<qint64>(size))
        return;
    socket->read(4);
    const QByteArray body = socket->read(size);
    // Marked before decoding, so neither a later readyRead nor the deadline timer acts on this
    // connection again.
    socket->setProperty("qm_done", true);
    auto decoded = decode_message(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (!decoded) {
        socket->abort();
        return;
    }
    // The receipt goes out and the connection closes before the handler runs, so the second start
    // can finish without waiting for it.
    socket->write(&receipt_text, 1);
    socket->flush();
    socket->disconnectFromServer();
    if (m_handler)
        m_handler(std::move(decoded->first), std::move(decoded->second));
}

}  // namespace qm::desktop
