/*
 * Tests the line-based JSON-RPC link to a program, with plain pipes standing in for the program.
 * send_program_request numbers each request, writes it as one line and waits for the reply with
 * that id. A reader on the link routes replies, answers the program's own requests and notes tool
 * list changes. The link ends on end of output, on a line over max_program_line_bytes, or on a
 * write that cannot finish in time, and from then on every waiting and later request ends as
 * closed.
 */
#include "programs/link.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "tests/programs/tool_support.h"

namespace qm::programs {
namespace {

using namespace std::chrono_literals;
using Kind = RequestOutcome::Kind;
using platform::Pipe;

std::pair<Pipe, Pipe> make_pipe()
{
    int fds[2];
    // O_CLOEXEC keeps these ends from leaking into child processes started by other tests.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {Pipe(fds[0]), Pipe(fds[1])};
}

// The program's side of a link over plain pipes: reads what the link writes, writes lines back.
class FakeProgram {
public:
    FakeProgram()
    {
        // Two pipes cross: the link writes to host_writes, which the fake reads as m_in, and reads
        // host_reads, which the fake writes through m_out. No process stands behind the link, so
        // the other two arguments are left default.
        auto [host_reads, program_writes] = make_pipe();
        auto [program_reads, host_writes] = make_pipe();
        m_out = std::move(program_writes);
        m_in = std::move(program_reads);
        link = ProgramConnection::open(std::move(host_writes), std::move(host_reads), Pipe(), platform::Child());
    }

    void write(std::string_view line) { ASSERT_TRUE(m_out.write_all(std::string(line) + "\n")); }
    void write_raw(std::string_view bytes) { ASSERT_TRUE(m_out.write_all(bytes)); }
    void close_output() { m_out.close(); }

    // The next line the link wrote, or nothing within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s)
    {
        return test::read_pipe_line(m_in, m_buffer, platform::deadline_after(limit));
    }

    // When no line arrives, "null" is parsed, which gives a null message instead of throwing.
    Json read_message() { return Json::parse(read_line().value_or("null")); }

    Link link;

private:
    Pipe m_out;
    Pipe m_in;
    std::string m_buffer;
};

std::future<RequestOutcome> request(Link link, std::string method = "m", std::chrono::milliseconds limit = 5s,
                                    Json params = Json::object())
{
    // Everything is captured by value, so the thread keeps its own copy of the link and the
    // parameters after the caller returns.
    return std::async(std::launch::async, [=] { return send_program_request(*link, method, params, limit); });
}

TEST(Link, NumbersRequestsAndRoutesRepliesInAnyOrder)
{
    FakeProgram program;
    auto first = request(program.link, "tools/list");
    // Ids start at 1 and go up with each request.
    EXPECT_EQ(program.read_line(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    auto second = request(program.link, "tools/call", 5s, Json::parse(R"({"name":"t","arguments":null})"));
    EXPECT_EQ(program.read_line(),
              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","arguments":null}})");
    // Replies come back in reverse order and each still reaches the request with its id.
    program.write(R"({"jsonrpc":"2.0","id":2,"result":"second"})");
    program.write(R"({"jsonrpc":"2.0","id":1,"result":{"b":1,"a":2}})");
    auto one = first.get();
    auto two = second.get();
    EXPECT_EQ(one.kind, Kind::result);
    EXPECT_EQ(json::write_compact(one.result), R"({"b":1,"a":2})");
    EXPECT_EQ(two.result, "second");
}

TEST(Link, ReadsErrorCodesAndMissingResults)
{
    struct Case {
        const char* members;
        Kind kind;
        std::int64_t code;
        Json result;
    };
    // A reply with "error", even null, is an error_reply and ignores any result. The code is kept
    // only when it is a whole number that fits int64, so INT64_MAX is kept and one more gives 0.
    // With neither member, the result is null.
    const Case cases[] = {
        {R"("error":{"code":-32602,"message":"x"})", Kind::error_reply, -32602, nullptr},
        {R"("error":null)", Kind::error_reply, 0, nullptr},
        {R"("error":{"message":"no code"})", Kind::error_reply, 0, nullptr},
        {R"("error":{"code":1.5})", Kind::error_reply, 0, nullptr},
        {R"("error":{"code":9223372036854775807})", Kind::error_reply, INT64_MAX, nullptr},
        {R"("error":{"code":9223372036854775808})", Kind::error_reply, 0, nullptr},
        {R"("error":"text","result":1)", Kind::error_reply, 0, nullptr},
        {R"("other":1)", Kind::result, 0, nullptr},
        {R"("result":[1,2])", Kind::result, 0, Json::parse("[1,2]")},
    };
    FakeProgram program;
    for (const Case& c : cases) {
        auto pending = request(program.link);
        const Json sent = program.read_message();
        program.write(R"({"jsonrpc":"2.0","id":)" + sent["id"].dump() + "," + c.members + "}");
        auto outcome = pending.get();
        EXPECT_EQ(outcome.kind, c.kind) << c.members;
        EXPECT_EQ(outcome.code, c.code) << c.members;
        EXPECT_EQ(outcome.result, c.result) << c.members;
    }
}

TEST(Link, RepliesWhoseIdIsNotAPlainWholeNumberAreNotRouted)
{
    FakeProgram program;
    for (const char* id : {"1.0", R"("1")", "-1", "1e0", "null"}) {
        SCOPED_TRACE(id);
        auto pending = request(program.link, "m", 300ms);
        const Json sent = program.read_message();
        std::string wrong = id;
        // Built from the real id, so an id of 3 is sent as "3.0" or "3e0": the same value, but not
        // written as a plain whole number.
        if (wrong == "1.0" || wrong == "1e0")
            wrong = sent["id"].dump() + wrong.substr(1);
        program.write(std::string(R"({"jsonrpc":"2.0","id":)") + wrong + R"(,"result":1})");
        EXPECT_EQ(pending.get().kind, Kind::timeout);
    }
    // A reply after its request timed out is dropped, and the link goes on.
    auto late = request(program.link, "m", 100ms);
    const Json sent = program.read_message();
    EXPECT_EQ(late.get().kind, Kind::timeout);
    program.write(R"({"jsonrpc":"2.0","id":)" + sent["id"].dump() + R"(,"result":1})");
    auto next = request(program.link);
    const Json next_sent = program.read_message();
    program.write(R"({"jsonrpc":"2.0","id":)" + next_sent["id"].dump() + R"(,"result":2})");
    EXPECT_EQ(next.get().result, 2);
    EXPECT_TRUE(program.link->alive());
}

TEST(Link, AnswersTheProgramsRequestsInOrder)
{
    FakeProgram program;
    // A ping with no id is a notification and gets no answer, so the first line read is the answer
    // to "abc".
    program.write(R"({"jsonrpc":"2.0","method":"ping"})");
    program.write(R"({"jsonrpc":"2.0","id":"abc","method":"ping"})");
    program.write(R"({"jsonrpc":"2.0","id":7,"method":"roots/list","params":{}})");
    program.write(R"({"jsonrpc":"2.0","id":null,"method":"sampling/createMessage"})");
    EXPECT_EQ(program.read_line(), R"({"jsonrpc":"2.0","id":"abc","result":{}})");
    // Methods the link does not offer get -32601 "Not offered", and the id is echoed even when it
    // is null.
    EXPECT_EQ(program.read_line(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Not offered"}})");
    EXPECT_EQ(program.read_line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Not offered"}})");
}

TEST(Link, NotesTheToolListChangeOnly)
{
    FakeProgram program;
    program.write(R"({"jsonrpc":"2.0","method":"notifications/other"})");
    program.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // Replies come in the order the lines were sent, so reading the ping's answer shows the
    // notification before it has been handled.
    program.read_line();
    EXPECT_FALSE(program.link->take_tools_changed());
    program.write(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    program.write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    program.read_line();
    EXPECT_TRUE(program.link->take_tools_changed());
    // take_tools_changed clears the flag, so a second call is false until the next notification.
    EXPECT_FALSE(program.link->take_tools_changed());
}

TEST(Link, IgnoresLinesThatAreNotOneObjectAndGoesOn)
{
    FakeProgram program;
    auto pending = request(program.link);
    program.read_line();
    // Empty lines, several values on one line, arrays, text that is not JSON, bad bytes, very deep
    // or unclosed nesting and bytes before the object are all skipped.
    for (std::string line :
         {std::string(""), std::string("{} {}"), std::string("[1]"), std::string("garbage"),
          std::string("{\"id\":1,\"result\":\"\xFF\"}"), std::string(100000, '[') + std::string(100000, ']'),
          std::string(200, '{'), std::string("\xEF\xBB\xBF{}")})
        program.write(line);
    // A trailing carriage return before the line feed does not stop the reply from being read.
    program.write(R"({"jsonrpc":"2.0","id":1,"result":"fine"})"
                  "\r");
    auto outcome = pending.get();
    EXPECT_EQ(outcome.kind, Kind::result);
    EXPECT_EQ(outcome.result, "fine");
}

TEST(Link, TakesALineUpToTheCapAndEndsOnALongerOne)
{
    FakeProgram program;
    auto pending = request(program.link);
    program.read_line();
    std::string reply = R"({"jsonrpc":"2.0","id":1,"result":1})";
    // The padding plus the added line feed make the line exactly max_program_line_bytes long, and
    // it is still read.
    program.write(reply + std::string(max_program_line_bytes - 1 - reply.size(), ' '));
    EXPECT_EQ(pending.get().kind, Kind::result);

    auto waiting = request(program.link, "m", 30s);
    program.read_line();
    const auto start = std::chrono::steady_clock::now();
    // With its line feed this line is one byte over the cap. The link ends and the waiting request
    // closes at once instead of waiting 30 seconds.
    program.write(std::string(max_program_line_bytes, ' '));
    EXPECT_EQ(waiting.get().kind, Kind::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(program.link->alive());
}

TEST(Link, EndOfOutputClosesEveryWaitingRequestAtOnce)
{
    FakeProgram program;
    std::vector<std::future<RequestOutcome>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(request(program.link, "m", 30s));
        program.read_line();
    }
    const auto start = std::chrono::steady_clock::now();
    // The last line has no line feed, but end of output still delivers it to id 3. Ids 1 and 2
    // close.
    program.write_raw(R"({"jsonrpc":"2.0","id":3,"result":"last line without its feed"})");
    program.close_output();
    EXPECT_EQ(waiting[0].get().kind, Kind::closed);
    EXPECT_EQ(waiting[1].get().kind, Kind::closed);
    EXPECT_EQ(waiting[2].get().result, "last line without its feed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A request on the ended link fails at once and writes nothing.
    EXPECT_EQ(send_program_request(*program.link, "m", Json::object(), 30s).kind, Kind::closed);
    EXPECT_EQ(program.read_line(200ms), std::nullopt);
}

TEST(Link, AProgramThatStopsReadingCannotHoldARequestPastItsLimit)
{
    FakeProgram program;
    Json params = Json::object();
    // One mebibyte is far more than a pipe holds without a reader, and the fake never reads, so
    // the write cannot finish.
    params["blob"] = std::string(1 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    auto outcome = send_program_request(*program.link, "m", params, 300ms);
    EXPECT_EQ(outcome.kind, Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Part of the line may have gone out: the link is no longer usable.
    EXPECT_FALSE(program.link->alive());
    // Others waiting for the writer give up at their own limit too.
    EXPECT_EQ(send_program_request(*program.link, "m", params, 300ms).kind, Kind::closed);
}

}  // namespace
}  // namespace qm::programs
