// qm_test_tool: a small tool program for the tests. It speaks the protocol (one JSON message a
// line on standard input and output) and misbehaves on request.
//
// Options:
//   --log=FILE          append every line received to FILE
//   --pid-file=FILE     write the serving process's id to FILE
//   --tools-file=FILE   answer tools/list with the JSON array in FILE (read at every listing)
//   --pages=N           hand the tool list out in N pages (cursor "c1", "c2", ...)
//   --endless-cursor    every page carries a next cursor
//   --list-result=FILE  answer tools/list with the JSON value in FILE as the whole result
//   --silent            never answer anything
//   --init-error        answer "initialize" with an error
//   --exit-at-init      exit when "initialize" arrives
//   --ping-first        before answering "initialize", ask the host "ping" and wait for its answer
//   --spawn-child       fork: the child serves, the parent exits at once (as a launcher may)
//   --stderr-flood      write 4 MiB to standard error first
//   --env-out=FILE      write PATH and every QM_TOOL_* variable and the working folder to FILE
//
// Tools (tools/call by name): echo, sleep {ms}, crash, big {bytes, items, isError}, raw {lines,
// huge, deep}, error {code}, ask_host, notify_changed, stop_reading, reply {members}.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

extern char** environ;

namespace {

std::map<std::string, std::string> options;

bool has(const std::string& name)
{
    return options.count(name) != 0;
}

void append_log(const std::string& line)
{
    if (!has("log"))
        return;
    std::ofstream out(options["log"], std::ios::app);
    out << line << "\n";
}

std::mutex output_lock;

void send(const Json& message)
{
    std::lock_guard lock(output_lock);
    std::string line = message.dump();
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void send_raw(const std::string& text)
{
    std::lock_guard lock(output_lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Json schema()
{
    return Json::parse(R"({"type":"object"})");
}

Json default_tools()
{
    Json tools = Json::array();
    for (const char* name :
         {"echo", "sleep", "crash", "big", "raw", "error", "ask_host", "notify_changed", "stop_reading", "reply"}) {
        Json t = Json::object();
        t["name"] = name;
        t["description"] = std::string("The ") + name + " tool";
        t["inputSchema"] = schema();
        tools.push_back(std::move(t));
    }
    return tools;
}

Json read_json_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

Json tool_list()
{
    if (!has("tools-file"))
        return default_tools();
    return read_json_file(options["tools-file"]);
}

Json text_result(const std::string& text)
{
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = text;
    Json result = Json::object();
    result["content"] = Json::array({item});
    return result;
}

void reply(const Json& id, Json result)
{
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["result"] = std::move(result);
    send(r);
}

void reply_error(const Json& id, long long code)
{
    Json e = Json::object();
    e["code"] = code;
    e["message"] = "scripted error";
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["error"] = std::move(e);
    send(r);
}

// Reads lines until one is a reply to `id` (logging everything read).
void await_host_reply(const Json& id)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        append_log(line);
        Json m = Json::parse(line, nullptr, false);
        if (m.is_object() && m.contains("id") && m["id"] == id && !m.contains("method"))
            return;
    }
    std::exit(0);
}

void ask_host(const Json& id, const std::string& method)
{
    Json q = Json::object();
    q["jsonrpc"] = "2.0";
    q["id"] = id;
    q["method"] = method;
    send(q);
    await_host_reply(id);
}

void call_tool(const Json& id, const Json& params)
{
    const std::string name = params.value("name", "");
    const Json args =
        params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : Json::object();
    if (name == "echo") {
        reply(id, text_result(params.contains("arguments") ? params["arguments"].dump() : "absent"));
    } else if (name == "sleep") {
        // Answered from a thread of its own, so other calls are served meanwhile.
        const int ms = args.value("ms", 1000);
        std::thread([id, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            reply(id, text_result("slept"));
        }).detach();
    } else if (name == "crash") {
        std::_Exit(3);
    } else if (name == "big") {
        Json result = Json::object();
        Json content = Json::array();
        const int items = args.value("items", 1);
        for (int i = 0; i < items; ++i) {
            Json item = Json::object();
            item["type"] = "text";
            item["text"] = std::string(args.value("bytes", 10), static_cast<char>('a' + i));
            content.push_back(item);
        }
        if (args.value("image", false)) {
            Json image = Json::object();
            image["type"] = "image";
            image["data"] = "AAAA";
            content.push_back(image);
        }
        result["content"] = content;
        if (args.contains("isError"))
            result["isError"] = args["isError"];
        reply(id, result);
    } else if (name == "raw") {
        if (args.contains("lines")) {
            for (const auto& line : args["lines"])
                send_raw(line.get<std::string>());
        }
        if (args.contains("huge"))
            send_raw(std::string(args["huge"].get<std::size_t>(), ' ') + "{}");
        if (args.contains("deep")) {
            const std::size_t depth = args["deep"].get<std::size_t>();
            send_raw(std::string(depth, '[') + std::string(depth, ']'));
        }
        reply(id, text_result("raw done"));
    } else if (name == "error") {
        reply_error(id, args.value("code", -1));
    } else if (name == "ask_host") {
        ask_host("q1", "ping");
        ask_host(7, "roots/list");
        reply(id, text_result("asked"));
    } else if (name == "notify_changed") {
        send(Json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"));
        reply(id, text_result("notified"));
    } else if (name == "stop_reading") {
        reply(id, text_result("not reading"));
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (name == "reply") {
        Json r = Json::object();
        r["jsonrpc"] = "2.0";
        r["id"] = id;
        if (args.contains("members")) {
            for (const auto& [k, v] : args["members"].items())
                r[k] = v;
        }
        send(r);
    } else {
        reply_error(id, -32602);
    }
}

void list_tools(const Json& id, const Json& params)
{
    if (has("list-result")) {
        reply(id, read_json_file(options["list-result"]));
        return;
    }
    Json tools = tool_list();
    const int pages = has("pages") ? std::atoi(options["pages"].c_str()) : 1;
    int page = 0;
    if (params.is_object() && params.contains("cursor"))
        page = std::atoi(params["cursor"].get<std::string>().c_str() + 1);
    Json result = Json::object();
    Json slice = Json::array();
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (static_cast<int>(i % pages) == page)
            slice.push_back(tools[i]);
    }
    result["tools"] = slice;
    if (has("endless-cursor"))
        result["nextCursor"] = "c" + std::to_string(page % pages);
    else if (page + 1 < pages)
        result["nextCursor"] = "c" + std::to_string(page + 1);
    reply(id, result);
}

void write_env_out()
{
    std::ofstream out(options["env-out"]);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("PATH=", 0) == 0 || entry.rfind("QM_TOOL_", 0) == 0)
            out << entry << "\n";
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd))
        out << "CWD=" << cwd << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            options["arg" + std::to_string(i)] = arg;
            continue;
        }
        const auto eq = arg.find('=');
        options[arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
            eq == std::string::npos ? "" : arg.substr(eq + 1);
    }
    if (has("spawn-child") && fork() != 0)
        return 0;  // the child serves; the launcher is gone
    if (has("pid-file"))
        std::ofstream(options["pid-file"]) << getpid();
    if (has("env-out"))
        write_env_out();
    if (has("stderr-flood")) {
        const std::string chunk(65536, 'e');
        for (int i = 0; i < 64; ++i)
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        append_log(line);
        if (has("silent"))
            continue;
        Json m = Json::parse(line, nullptr, false);
        if (!m.is_object() || !m.contains("method") || !m.contains("id"))
            continue;
        const std::string method = m["method"];
        const Json id = m["id"];
        const Json params = m.value("params", Json::object());
        if (method == "initialize") {
            if (has("exit-at-init"))
                return 0;
            if (has("init-error")) {
                reply_error(id, -32603);
                continue;
            }
            if (has("ping-first"))
                ask_host("hello", "ping");
            Json result = Json::object();
            result["protocolVersion"] = "2025-06-18";
            result["capabilities"] = Json::parse(R"({"tools":{"listChanged":true}})");
            result["serverInfo"] = Json::parse(R"({"name":"qm_test_tool","version":"1"})");
            reply(id, result);
        } else if (method == "tools/list") {
            list_tools(id, params);
        } else if (method == "tools/call") {
            call_tool(id, params);
        } else {
            reply_error(id, -32601);
        }
    }
    return 0;
}
