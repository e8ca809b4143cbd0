/*
 * Turns a Checkpoint into compact JSON and back, and loads or saves it as the manifest file in a
 * session's folder. write_manifest emits every member, writing an absent base, index, copy or mode
 * as null, and adds "untrackedBytes" only when some untracked name is not UTF-8. read_manifest
 * checks each member's type and form and returns none at the first mismatch, so a damaged manifest
 * never yields a partial checkpoint. load_manifest and save_manifest wrap the two with the file
 * read and the replacing write, and read_entry_manifest reads a store entry without comparing its
 * session.
 */
#include "code/check/manifest.h"

#include <algorithm>
#include <span>
#include <system_error>

#include "code/git.h"
#include "core/base64.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace qm::code {

namespace fs = std::filesystem;

namespace {

// Joined onto the session folder by load_manifest, save_manifest and read_entry_manifest alike.
constexpr std::string_view manifest_name = "manifest.json";
// The member that keeps the exact bytes of untracked names that are not UTF-8.
constexpr const char* untracked_bytes_key = "untrackedBytes";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A copy's name as the program gives it: a count in decimal ("0", "1", ... "10"...).
bool is_copy_name(std::string_view name)
{
    // "0" and "17" pass; "07" fails on its leading zero and "" fails as empty; twenty digits hold
    // any unsigned 64-bit count, so longer names are refused.
    if (name.empty() || name.size() > 20 || (name.size() > 1 && name[0] == '0'))
        return false;
    return std::all_of(name.begin(), name.end(), is_digit);
}

// A recorded path as the program writes it: names relative to the folder joined by single '/',
// none of them empty, "." or "..".
bool is_recorded_path(std::string_view path)
{
    // A NUL byte is refused anywhere in the path, before the names are split.
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        // Tracing "a/b": "a" is checked, then "b" with no '/' left returns true; "a//b", "/a" and
        // "a/" each produce an empty name and fail, so absolute paths never pass.
        std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

Json optional_text_json(const std::optional<std::string>& text)
{
    // Null is what read_optional_text reads back as none.
    return text ? Json(*text) : Json(nullptr);
}

// Reading a manifest member: absent and null are told apart by the caller.
template <class T> bool read_optional_text(const Json& object, const char* name, std::optional<T>& out)
{
    // Absent and null both return true and leave out untouched, so out must start as none; only a
    // non-string member fails.
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

bool read_u32(const Json& value, std::uint32_t& out)
{
    // Accepts an unsigned or a non-negative signed integer; floats, negatives and booleans fail,
    // and 4294967296 fails at the bound below.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return false;
    std::uint64_t n = value.get<std::uint64_t>();
    if (n > UINT32_MAX)
        return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool read_u64(const Json& value, std::uint64_t& out)
{
    // Like read_u32 but with no bound beyond what the JSON number holds.
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    return false;
}

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    // Views the same bytes as unsigned for the Base64 encoder, without a copy.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The names that are not UTF-8 stand in "untracked" in their repaired form (each invalid
// sequence a U+FFFD), so that the list reads as text everywhere; their bytes follow in
// "untrackedBytes", and each takes the place of the first entry of "untracked" that is its
// repaired form.
bool read_untracked_bytes(const Json& object, std::vector<std::string>& untracked)
{
    auto raw_names = object.find(untracked_bytes_key);
    // An absent member means every untracked name was valid UTF-8 when written.
    if (raw_names == object.end())
        return true;
    if (!raw_names->is_array())
        return false;
    // Marks entries already replaced, so that two raw names with the same repaired form land on
    // two different entries in order: raw names "a\xff" and "a\xfe" both repair to "a" plus
    // U+FFFD, and take entries 0 and 1.
    std::vector<bool> taken(untracked.size(), false);
    for (const Json& item : *raw_names) {
        if (!item.is_string())
            return false;
        auto name = decode_base64(item.get_ref<const std::string&>(), Base64Variant::standard);
        // A raw name that is valid UTF-8 is refused, since the writer lists only names that are
        // not.
        if (!name || is_valid_utf8(*name) || !is_recorded_path(*name))
            return false;
        const std::string shown = to_valid_utf8(*name);
        std::size_t at = 0;
        while (at < untracked.size() && (taken[at] || untracked[at] != shown))
            ++at;
        // No unclaimed entry shows this repaired form: the two lists disagree.
        if (at == untracked.size())
            return false;
        untracked[at] = std::move(*name);
        taken[at] = true;
    }
    return true;
}

}  // namespace

std::string write_manifest(const Checkpoint& checkpoint)
{
    Json object = Json::object();
    object["v"] = checkpoint.v;
    object["session"] = checkpoint.session;
    object["folder"] = checkpoint.folder;
    object["created"] = checkpoint.created;
    // Any mode other than git is written as "copies".
    object["mode"] = checkpoint.mode == CheckpointMode::git ? "git" : "copies";
    object["base"] = optional_text_json(checkpoint.base);
    object["index"] = optional_text_json(checkpoint.index);
    object["untracked"] = Json::array();
    for (const std::string& path : checkpoint.untracked)
        object["untracked"].push_back(path);
    object["files"] = Json::object();
    for (const auto& [path, copy] : checkpoint.files) {
        Json entry = Json::object();
        entry["copy"] = optional_text_json(copy.copy);
        entry["mode"] = copy.mode ? Json(*copy.mode) : Json(nullptr);
        object["files"][path] = std::move(entry);
    }
    // Raw names follow the order of "untracked", which is the order read_untracked_bytes claims
    // entries in.
    Json raw_names = Json::array();
    for (const std::string& path : checkpoint.untracked) {
        if (!is_valid_utf8(path))
            raw_names.push_back(encode_base64(as_bytes(path), Base64Variant::standard));
    }
    if (!raw_names.empty())
        object[untracked_bytes_key] = std::move(raw_names);
    return json::write_compact(object);
}

std::optional<Checkpoint> read_manifest(std::string_view bytes)
{
    auto parsed = json::read_json(bytes);
    // Unparsable bytes and a top-level value that is not an object both read as damaged.
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& object = *parsed;
    Checkpoint checkpoint;
    auto v = object.find("v");
    auto session = object.find("session");
    auto folder = object.find("folder");
    auto created = object.find("created");
    auto mode = object.find("mode");
    // These five members are required; every other member may be absent.
    if (v == object.end() || session == object.end() || folder == object.end() || created == object.end()
        || mode == object.end())
        return std::nullopt;
    if (!read_u32(*v, checkpoint.v) || !session->is_string() || !folder->is_string()
        || !read_u64(*created, checkpoint.created) || !mode->is_string())
        return std::nullopt;
    checkpoint.session = session->get<std::string>();
    checkpoint.folder = folder->get<std::string>();
    if (*mode == "git")
        checkpoint.mode = CheckpointMode::git;
    else if (*mode == "copies")
        checkpoint.mode = CheckpointMode::copies;
    else
        return std::nullopt;
    // base and index may be absent or null in either mode; the mode does not require them.
    if (!read_optional_text(object, "base", checkpoint.base) || !read_optional_text(object, "index", checkpoint.index))
        return std::nullopt;
    if ((checkpoint.base && !is_object_id(checkpoint.base)) || (checkpoint.index && !is_object_id(checkpoint.index)))
        return std::nullopt;
    // An absent "untracked" leaves the list empty; one bad item rejects the whole manifest.
    if (auto untracked = object.find("untracked"); untracked != object.end()) {
        if (!untracked->is_array())
            return std::nullopt;
        for (const Json& item : *untracked) {
            if (!item.is_string() || !is_recorded_path(item.get_ref<const std::string&>()))
                return std::nullopt;
            checkpoint.untracked.push_back(item.get<std::string>());
        }
    }
    // Must run after "untracked" is read, since it replaces those entries in place.
    if (!read_untracked_bytes(object, checkpoint.untracked))
        return std::nullopt;
    if (auto files = object.find("files"); files != object.end()) {
        if (!files->is_object())
            return std::nullopt;
        for (const auto& [path, entry] : files->items()) {
            if (!entry.is_object() || !is_recorded_path(path))
                return std::nullopt;
            FileCopy copy;
            // A present copy name must be decimal; none means the file did not exist.
            if (!read_optional_text(entry, "copy", copy.copy) || (copy.copy && !is_copy_name(*copy.copy)))
                return std::nullopt;
            // An absent or null mode leaves copy.mode as none; a number must fit in 32 bits.
            if (auto m = entry.find("mode"); m != entry.end() && !m->is_null()) {
                std::uint32_t value = 0;
                if (!read_u32(*m, value))
                    return std::nullopt;
                copy.mode = value;
            }
            checkpoint.files.emplace(path, std::move(copy));
        }
    }
    return checkpoint;
}

CodeResult<std::optional<Checkpoint>> load_manifest(const fs::path& session_dir, std::string_view session)
{
    auto bytes = platform::read_regular_file(session_dir / manifest_name);
    if (!bytes) {
        // Only a missing manifest means "no checkpoint": any other failure must never let a new
        // checkpoint replace a live one.
        if (bytes.error() == platform::ReadFailure::missing)
            return std::optional<Checkpoint>();
        return command_failed(ResultCode::checkpoint_failed);
    }
    // A manifest naming another session would send later saves into that session's folder.
    auto checkpoint = read_manifest(*bytes);
    if (!checkpoint || checkpoint->session != session)
        return command_failed(ResultCode::checkpoint_unreadable);
    return checkpoint;
}

CodeResult<void> save_manifest(const fs::path& session_dir, const Checkpoint& checkpoint)
{
    std::error_code ec;
    // An existing folder leaves ec clear, so saving over an earlier manifest proceeds.
    fs::create_directories(session_dir, ec);
    if (ec)
        return command_failed(ResultCode::checkpoint_failed);
    if (!platform::write_file_replacing(session_dir / manifest_name, write_manifest(checkpoint)))
        return command_failed(ResultCode::checkpoint_failed);
    return {};
}

std::optional<Checkpoint> read_entry_manifest(const fs::path& entry)
{
    // Any read failure, a missing file included, gives none; unlike load_manifest, the session
    // named inside is not compared.
    auto bytes = platform::read_regular_file(entry / manifest_name);
    if (!bytes)
        return std::nullopt;
    return read_manifest(*bytes);
}

}  // namespace qm::code
