#pragma once
// The JSON-RPC link to one running program: one compact JSON message a line on the program's
// standard input and output. `send_program_request` sends a request and waits for the reply
// routed back by id; `write_program_line` writes one message; the link's reader thread reads
// everything the program writes (through the strict JSON reader, one line at most 1 MiB),
// routes replies, answers the program's own requests ("ping" gets {}, others "Not offered") and
// notes "notifications/tools/list_changed". A drain thread throws the program's error output
// away. When the output ends, the reader ends the link: every waiting request fails as closed
// and the program's process group is killed.
//
// Threads and ownership: a ProgramConnection is shared (the program's slot and every caller for
// the length of its request hold it); its reader and drain threads hold only the link's inner
// state. When the last holder lets go, the program's whole process group is killed. All
// operations may be called from any thread; any number of requests may be out at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/json.h"

#include "platform/process.h"

namespace qm::programs {

inline constexpr std::size_t max_program_line_bytes = 1048576;  // line feed included
inline constexpr std::size_t max_program_json_depth = 128;

struct LinkState;

class ProgramConnection {
public:
    // Starts the reader and the error drain on the given pipes. `child` may be empty (a link
    // over plain pipes); when it is a process, its group is killed at the end of the link and
    // when the last holder lets go. Null only when a thread could not be started.
    static std::shared_ptr<ProgramConnection> open(platform::Pipe to_program, platform::Pipe from_program,
                                                   platform::Pipe errors, platform::Child child);
    ~ProgramConnection();
    ProgramConnection(const ProgramConnection&) = delete;
    ProgramConnection& operator=(const ProgramConnection&) = delete;

    bool alive() const;
    // Clears the tools-changed flag and tells whether it was set.
    bool take_tools_changed();

    LinkState& state() { return *m_state; }

private:
    explicit ProgramConnection(std::shared_ptr<LinkState> state);
    std::shared_ptr<LinkState> m_state;
};

using Link = std::shared_ptr<ProgramConnection>;

// The outcome of one request.
struct RequestOutcome {
    enum class Kind { result, error_reply, timeout, closed };
    Kind kind = Kind::closed;
    Json result;  // result: the reply's "result" member, null when it has none
    std::int64_t code = 0;  // error_reply: the error's integer "code", else 0
};

// Sends {"jsonrpc":"2.0","id":N,"method":M,"params":P} and waits for its reply. The time limit
// covers the wait for the writer and the write too: a program that stops reading its input
// cannot hold a caller past it (a line that could not be written whole ends the link, since
// the stream would no longer be framed).
RequestOutcome send_program_request(ProgramConnection& link, std::string_view method, Json params,
                                    std::chrono::milliseconds time_limit);

// Writes one message as a compact line under the writer's lock, within the time limit.
bool write_program_line(ProgramConnection& link, const Json& message,
                        std::chrono::milliseconds time_limit = std::chrono::seconds(20));

// Ends the link: clears the alive flag and kills the program's process group. Does not wait
// for the process; waiting requests fail as closed once the reader sees the output end.
void stop_program(ProgramConnection& link);

}  // namespace qm::programs
