#include "platform/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::platform {

bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds limit)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiting{fd, POLLOUT, 0};
            // The time left is recomputed on each pass, so an interrupted poll does not restart
            // the whole wait; a spent limit gives 0, one last check that does not block.
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
            // EINTR with time left polls again; any other failure, or a timeout (0), leaves the
            // answer false.
            if (ready < 0 && errno == EINTR && left.count() > 0)
                continue;
            if (ready == 1) {
                int error = 0;
                socklen_t size = sizeof error;
                // Writable only means the connect finished; SO_ERROR tells accepted (0) from
                // refused.
                accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return accepted;
}

}  // namespace qm::platform
