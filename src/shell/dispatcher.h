#pragma once
// The command dispatcher: the one table of the 38 desktop commands (name, page arguments in the
// order they are read, whether the body runs at once on the main thread or as a task on a
// worker, and the body), and `dispatch_command`, which the desktop layer calls for every page
// call that passed its grant check.
//
// Threads: `dispatch_command` runs on the main thread. Bodies of commands that run at once run
// there too; task bodies run on the TaskPool's workers, which settle the call's Reply there (a
// Reply may be settled from any thread).
//
// Adding a command's body: in dispatcher.cpp, turn its `planned(...)` row into a `command(...)`
// row with a body `CommandResult (CommandContext&, <the arguments' types>...)`. A row without a
// body is not known to the dispatcher: its calls are rejected "Command <name> not found".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/command_args.h"
#include "core/command_result.h"
#include "desktop/desktop.h"

namespace qm {

struct ManagedStates;
class TaskPool;

// What a body receives besides its page arguments. Lives as long as the body runs.
struct CommandContext {
    Desktop& app;
    ManagedStates& states;
    std::string window;  // the calling window's label
};

// A body that answers bytes (a screen frame) instead of JSON.
using BinaryResult = std::expected<Bytes, std::string>;
using CommandOutcome = std::variant<CommandResult, BinaryResult>;

enum class Runs { at_once, task };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

struct CommandSpec {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;  // in the order they are read
    // Reads the arguments in order and runs the body; the first argument failure is the
    // outcome. Empty while the command's body is not built.
    std::function<CommandOutcome(CommandContext&, const ArgSource&)> run;
};

// ---- Declaring rows -------------------------------------------------------------------------

template <class T> struct Arg {
    std::string_view key;
    ArgKind kind;
    std::function<ArgResult<T>(const ArgSource&, std::string_view)> read;
};

inline Arg<std::string> text(std::string_view key)
{
    return {key, ArgKind::text, read_text};
}
inline Arg<std::optional<std::string>> optional_text(std::string_view key)
{
    return {key, ArgKind::optional_text, read_optional_text};
}
inline Arg<bool> flag(std::string_view key)
{
    return {key, ArgKind::flag, read_flag};
}
inline Arg<double> number(std::string_view key)
{
    return {key, ArgKind::number, read_number};
}
inline Arg<Bytes> byte_list(std::string_view key)
{
    return {key, ArgKind::byte_list, read_byte_list};
}
inline Arg<Json> value(std::string_view key)
{
    return {key, ArgKind::value, read_value};
}
inline Arg<std::vector<std::string>> text_list(std::string_view key)
{
    return {key, ArgKind::record, read_text_list};
}
// A record read by `parse`: std::expected<T, std::string>(const Json&), the error being the
// description of the mismatch.
template <class T, class Parse> Arg<T> record(std::string_view key, Parse parse)
{
    return {key, ArgKind::record,
            [parse](const ArgSource& source, std::string_view k) { return read_record<T>(source, k, parse); }};
}

namespace dispatch_detail {

inline CommandOutcome to_outcome(CommandResult result)
{
    return CommandOutcome(std::in_place_index<0>, std::move(result));
}
inline CommandOutcome to_outcome(BinaryResult result)
{
    return CommandOutcome(std::in_place_index<1>, std::move(result));
}

template <class Body, class... T, std::size_t... I>
CommandOutcome read_and_run(const Body& body, const std::tuple<Arg<T>...>& args, CommandContext& context,
                            const ArgSource& source, std::index_sequence<I...>)
{
    std::tuple<std::optional<T>...> values;
    std::optional<std::string> failure;
    auto read_one = [&](auto& slot, const auto& arg) {
        if (failure)
            return;
        auto got = arg.read(source, arg.key);
        if (got)
            slot.emplace(std::move(*got));
        else
            failure = std::move(got.error());
    };
    (void)read_one;  // commands without arguments never call it
    (read_one(std::get<I>(values), std::get<I>(args)), ...);
    if (failure)
        return CommandOutcome(std::in_place_index<0>, command_failure(std::move(*failure)));
    return to_outcome(body(context, std::move(*std::get<I>(values))...));
}

}  // namespace dispatch_detail

// A command with its body.
template <class Body, class... T> CommandSpec command(std::string_view name, Runs runs, Body body, Arg<T>... args)
{
    CommandSpec spec{name, runs, {ArgSpec{args.key, args.kind}...}, {}};
    spec.run = [body = std::move(body), args = std::make_tuple(std::move(args)...)](CommandContext& context,
                                                                                    const ArgSource& source) {
        return dispatch_detail::read_and_run(body, args, context, source, std::index_sequence_for<T...>{});
    };
    return spec;
}

// A command whose body is not built yet: declared, but not known to the dispatcher.
template <class... T> CommandSpec planned(std::string_view name, Runs runs, Arg<T>... args)
{
    return CommandSpec{name, runs, {ArgSpec{args.key, args.kind}...}, {}};
}

// ---- The table and the dispatcher -----------------------------------------------------------

// The 38 desktop commands, each once.
const std::vector<CommandSpec>& command_table();

class Dispatcher {
public:
    // Serves the commands of `table` (the program's own table unless a test gives another one),
    // which must outlive the dispatcher.
    Dispatcher(Desktop& app, ManagedStates& states, TaskPool& pool,
               const std::vector<CommandSpec>& table = command_table());

    // Takes the call when its name is one of the commands with a body and returns true: a command
    // that runs at once is answered before this returns; a task is handed to a worker and
    // answered when its body ends. Returns false for any other name and leaves the call, whose
    // reply is untouched, to the desktop layer ("Command <name> not found").
    //
    // A body that throws rejects its call with unanswered_call_text; in a task the task ends
    // there. The fatal fault of a lock whose last holder failed ends the program when it
    // happens on the main thread (in a command that runs at once).
    bool dispatch_command(Call& call);

private:
    Desktop& m_app;
    ManagedStates& m_states;
    TaskPool& m_pool;
    std::unordered_map<std::string_view, const CommandSpec*> m_commands;
};

}  // namespace qm
