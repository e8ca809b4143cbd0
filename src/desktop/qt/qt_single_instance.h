#pragma once
// One running instance per user. The first instance holds a lock file and listens on a local
// socket in the user's runtime folder (user-only); a second start sends its arguments and working
// folder over that socket, waits for the receipt, and exits 0.
//
// claim() and send_to_first() are plain POSIX and may run before the application object exists;
// listen() needs the Qt event loop and calls its handler on the main thread. The server checks
// that every peer runs as the same user (SO_PEERCRED) and drops any other; the client checks the
// same of the server before it sends anything.
#include <QObject>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace qm::desktop {

class QtSingleInstance : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(std::vector<std::string> arguments, std::string working_folder)>;

    // identifier names the lock file and the socket (the application identifier).
    explicit QtSingleInstance(std::string_view identifier, QObject* parent = nullptr);
    ~QtSingleInstance() override;

    // Takes the instance lock: true when this process is the first instance (it keeps the lock
    // until it ends), false when another instance holds it.
    std::expected<bool, std::string> claim();

    // A second start: hands the arguments (program path first) to the first instance and waits
    // for its receipt.
    std::expected<void, std::string> send_to_first(const std::vector<std::string>& arguments,
                                                   const std::string& working_folder);

    // The first instance: accepts second starts; the handler gets each one's arguments.
    std::expected<void, std::string> listen(Handler handler);

    // The folder of the lock and the socket: $XDG_RUNTIME_DIR, else a private folder of ours under
    // the temporary folder.
    static std::expected<std::filesystem::path, std::string> runtime_folder();

    // The message a second start sends, and its reading (exposed for tests of the framing).
    static std::string encode_message(const std::vector<std::string>& arguments, const std::string& working_folder);
    static std::expected<std::pair<std::vector<std::string>, std::string>, std::string>
    decode_message(std::string_view body);

private:
    void on_connection();
    void on_readable(QLocalSocket* socket);

    std::string m_identifier;
    int m_lock_fd = -1;
    QLocalServer* m_server = nullptr;
    Handler m_handler;
};

}  // namespace qm::desktop
