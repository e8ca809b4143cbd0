#include "programs/link.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pending_calls.h"
#include "core/strict_json.h"
#include "platform/threads.h"

namespace qm::programs {

namespace {

using Clock = std::chrono::steady_clock;

// A lock that can be waited for until a deadline, made of a mutex and a condition variable:
// ThreadSanitizer (g++ 12) does not understand std::timed_mutex's timed wait.
class DeadlineLock {
public:
    void lock()
    {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [this] { return !m_held; });
        m_held = true;
    }

    bool try_lock_until(Clock::time_point deadline)
    {
        std::unique_lock guard(m_mutex);
        if (!m_free.wait_until(guard, deadline, [this] { return !m_held; }))
            return false;
        m_held = true;
        return true;
    }

    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        m_free.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_held = false;
};

}  // namespace

struct LinkState {
    // The program's standard input: one holder writes one whole line.
    DeadlineLock writer_lock;
    platform::Pipe to_program;

    std::mutex child_lock;
    platform::Child child;

    // Requests waiting for their replies. Closed when the reader has ended the link, so a request
    // entered after that cannot wait for a reply never routed.
    PendingCalls<std::uint64_t, Json> pending;

    std::atomic<std::uint64_t> next_id{1};
    std::atomic<bool> alive{true};
    std::atomic<bool> tools_changed{false};

    void kill_program()
    {
        std::lock_guard lock(child_lock);
        if (child.valid())
            child.kill_group();
    }

    void stop()
    {
        alive.store(false);
        kill_program();
    }

    enum class WriteResult { written, failed, timed_out };

    WriteResult write_line(const Json& message, Clock::time_point deadline)
    {
        std::string line = json::write_compact(message);
        line.push_back('\n');
        std::unique_lock lock(writer_lock, std::defer_lock);
        if (!lock.try_lock_until(deadline))
            return WriteResult::timed_out;
        auto written = to_program.write_all(line, deadline);
        if (written)
            return WriteResult::written;
        if (written.error() == platform::IoError::timed_out) {
            // Part of the line may be in the pipe: the stream is no longer framed, so the link
            // cannot go on. The program is killed and the reader then ends the link.
            lock.unlock();
            stop();
            return WriteResult::timed_out;
        }
        return WriteResult::failed;
    }

    void end_link()
    {
        alive.store(false);
        pending.close();
        kill_program();
    }
};

namespace {

constexpr std::size_t read_buffer_bytes = 8192;
constexpr std::size_t error_buffer_bytes = 4096;
// How long the reader waits to hand its answer to a request of the program.
constexpr std::chrono::seconds answer_write_limit{20};

Json answer_for(const std::string& method, const Json& id)
{
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    if (method == "ping") {
        answer["result"] = Json::object();
    } else {
        Json error = Json::object();
        error["code"] = -32601;
        error["message"] = "Not offered";
        answer["error"] = std::move(error);
    }
    return answer;
}

void handle_message(LinkState& state, Json message)
{
    if (!message.is_object())
        return;
    const auto method = message.find("method");
    const auto id = message.find("id");
    const bool has_method = method != message.end() && method->is_string();
    if (has_method && id != message.end()) {
        // The answer is written before the next line is read, so requests are answered in order.
        state.write_line(answer_for(method->get<std::string>(), *id), Clock::now() + answer_write_limit);
        return;
    }
    if (has_method) {
        if (method->get_ref<const std::string&>() == "notifications/tools/list_changed")
            state.tools_changed.store(true);
        return;
    }
    // A reply: its id must be a non-negative whole number written without fraction or exponent.
    if (id == message.end() || !id->is_number_unsigned())
        return;
    const std::uint64_t n = id->get<std::uint64_t>();  // read before the message moves away
    state.pending.deliver(n, std::move(message));
}

void handle_line(LinkState& state, std::string_view line)
{
    auto value =
        json::read_json(line, {.max_depth = max_program_json_depth, .duplicates = json::Duplicates::keep_last});
    if (value)
        handle_message(state, std::move(*value));
}

// Reads lines until the output ends, a read fails or a line passes the cap; then ends the link.
void read_program_output(std::shared_ptr<LinkState> state, platform::Pipe from_program)
{
    std::vector<char> buffer(read_buffer_bytes);
    std::string line;
    for (;;) {
        auto got = from_program.read_some(buffer);
        if (!got || *got == 0) {
            // A last line without its line feed still counts.
            if (!line.empty())
                handle_line(*state, line);
            break;
        }
        std::string_view chunk(buffer.data(), *got);
        bool over_long = false;
        while (!chunk.empty()) {
            const std::size_t feed = chunk.find('\n');
            const std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
            if (line.size() + take > max_program_line_bytes) {
                over_long = true;
                break;
            }
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (feed == std::string_view::npos)
                break;
            handle_line(*state, line);
            line.clear();
        }
        if (over_long)
            break;
        // Keep memory in step with the cap: a line's buffer does not outlive its line.
        if (line.empty() && line.capacity() > 65536)
            std::string().swap(line);
    }
    state->end_link();
}

void drain_program_errors(platform::Pipe errors)
{
    char buffer[error_buffer_bytes];
    for (;;) {
        auto got = errors.read_some(buffer);
        if (!got || *got == 0)
            return;
    }
}

}  // namespace

ProgramConnection::ProgramConnection(std::shared_ptr<LinkState> state) : m_state(std::move(state)) {}

ProgramConnection::~ProgramConnection()
{
    m_state->stop();
    // A link over plain pipes has no process to kill: closing its input tells the other side.
    std::lock_guard lock(m_state->writer_lock);
    m_state->to_program.close();
}

std::shared_ptr<ProgramConnection> ProgramConnection::open(platform::Pipe to_program, platform::Pipe from_program,
                                                           platform::Pipe errors, platform::Child child)
{
    auto state = std::make_shared<LinkState>();
    state->to_program = std::move(to_program);
    state->child = std::move(child);
    auto link = std::shared_ptr<ProgramConnection>(new ProgramConnection(state));
    auto reader = [state, from = std::move(from_program)]() mutable { read_program_output(state, std::move(from)); };
    if (!platform::start_detached_thread("qm-program-out", std::move(reader)))
        return nullptr;
    if (errors.is_open()) {
        auto drain = [errors = std::move(errors)]() mutable { drain_program_errors(std::move(errors)); };
        if (!platform::start_detached_thread("qm-program-err", std::move(drain)))
            return nullptr;
    }
    return link;
}

bool ProgramConnection::alive() const
{
    return m_state->alive.load();
}

bool ProgramConnection::take_tools_changed()
{
    return m_state->tools_changed.exchange(false);
}

void stop_program(ProgramConnection& link)
{
    link.state().stop();
}

bool write_program_line(ProgramConnection& link, const Json& message, std::chrono::milliseconds time_limit)
{
    return link.state().write_line(message, Clock::now() + time_limit) == LinkState::WriteResult::written;
}

RequestOutcome send_program_request(ProgramConnection& link, std::string_view method, Json params,
                                    std::chrono::milliseconds time_limit)
{
    using Kind = RequestOutcome::Kind;
    const auto outcome = [](Kind kind) { return RequestOutcome{kind, nullptr, 0}; };
    LinkState& state = link.state();
    if (!state.alive.load())
        return outcome(Kind::closed);
    const auto deadline = Clock::now() + time_limit;
    const std::uint64_t id = state.next_id.fetch_add(1);
    auto slot = state.pending.enter(id);
    if (!slot)
        return outcome(Kind::closed);
    auto forget = [&] { state.pending.forget(id); };

    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    switch (state.write_line(request, deadline)) {
    case LinkState::WriteResult::written: break;
    case LinkState::WriteResult::timed_out: forget(); return outcome(Kind::timeout);
    case LinkState::WriteResult::failed: forget(); return outcome(Kind::closed);
    }

    auto replied = slot->wait_until(deadline);
    if (!replied) {
        if (replied.error() == SlotMissing::dropped)
            return outcome(Kind::closed);
        forget();
        return outcome(Kind::timeout);
    }
    Json& reply = *replied;
    if (auto error = reply.find("error"); error != reply.end()) {
        std::int64_t code = 0;
        if (error->is_object()) {
            // A whole number in the signed range; a fraction or a larger number counts as none.
            auto c = error->find("code");
            if (c != error->end() && c->is_number_integer()
                && (!c->is_number_unsigned() || c->get<std::uint64_t>() <= INT64_MAX))
                code = c->get<std::int64_t>();
        }
        return {Kind::error_reply, nullptr, code};
    }
    auto result = reply.find("result");
    return {Kind::result, result == reply.end() ? Json(nullptr) : std::move(*result), 0};
}

}  // namespace qm::programs
