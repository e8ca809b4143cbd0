#include "platform/deep_link_registration.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/files.h"
#include "platform/paths.h"

namespace qm::platform {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

// A URL scheme: an ASCII letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    return std::ranges::all_of(
        text, [](unsigned char ch) { return std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.'; });
}

// The file's bytes; empty when it does not exist. Something other than a regular file in its
// place is a failure, and a named pipe there cannot hold start-up.
std::expected<std::string, std::string> read_existing(const std::filesystem::path& path)
{
    auto text = read_regular_file(path);
    if (text)
        return std::move(*text);
    switch (text.error()) {
    case ReadFailure::missing: return std::string();
    case ReadFailure::not_regular: return std::unexpected("read " + path.string() + ": not a regular file");
    case ReadFailure::too_large:
    case ReadFailure::failed: break;
    }
    return std::unexpected("read " + path.string() + ": cannot read");
}

// Registration runs at every start: a file that already says what it should is left as it is,
// so a start costs no synced writes and does not touch the user's mimeapps.list.
std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view text,
                                                  std::string_view current)
{
    if (text == current)
        return {};
    return write_file_replacing(path, text);
}

}  // namespace

std::optional<std::string> deep_link_in_arguments(const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& schemes)
{
    if (arguments.size() != 2)
        return std::nullopt;
    const std::string& link = arguments[1];
    const auto colon = link.find(':');
    if (colon == std::string::npos || !is_scheme(std::string_view(link).substr(0, colon)))
        return std::nullopt;
    // Control characters and blanks never appear in a URL a browser hands over.
    if (std::ranges::any_of(link, [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; }))
        return std::nullopt;
    const std::string scheme = lower(std::string_view(link).substr(0, colon));
    for (const std::string& known : schemes)
        if (lower(known) == scheme)
            return link;
    return std::nullopt;
}

std::string set_default_handlers(std::string_view mimeapps, const std::vector<std::string>& mime_types,
                                 std::string_view desktop_file)
{
    std::vector<std::string> lines;
    {
        std::istringstream in{std::string(mimeapps)};
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    const auto is_ours = [&](const std::string& line) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = trim_entry_text(std::string_view(line).substr(0, eq));
        return std::ranges::find(mime_types, key) != mime_types.end();
    };

    std::vector<std::string> ours;
    for (const std::string& mime : mime_types)
        ours.push_back(mime + "=" + std::string(desktop_file));

    std::vector<std::string> out;
    bool in_defaults = false;
    bool placed = false;
    for (const std::string& line : lines) {
        const std::string t = trim_entry_text(line);
        if (t.starts_with('[')) {
            if (in_defaults && !placed) {
                out.insert(out.end(), ours.begin(), ours.end());
                placed = true;
            }
            in_defaults = t == "[Default Applications]";
            out.push_back(line);
            continue;
        }
        if (in_defaults && is_ours(line))
            continue;
        out.push_back(line);
    }
    if (in_defaults && !placed) {
        out.insert(out.end(), ours.begin(), ours.end());
        placed = true;
    }
    if (!placed) {
        if (!out.empty() && !trim_entry_text(out.back()).empty())
            out.emplace_back();
        out.emplace_back("[Default Applications]");
        out.insert(out.end(), ours.begin(), ours.end());
    }
    std::string text;
    for (const std::string& line : out)
        text += line + "\n";
    return text;
}

std::expected<void, std::string> register_url_schemes(const LaunchEntry& entry, const std::vector<std::string>& schemes)
{
    for (const std::string& scheme : schemes)
        if (!is_scheme(scheme))
            return std::unexpected("not a URL scheme: " + scheme);
    auto data = data_home();
    if (!data)
        return std::unexpected(data.error());
    auto config = config_home();
    if (!config)
        return std::unexpected(config.error());

    std::vector<std::string> mime_types;
    std::string mime_list;
    for (const std::string& scheme : schemes) {
        mime_types.push_back("x-scheme-handler/" + lower(scheme));
        mime_list += mime_types.back() + ";";
    }
    const std::string file_name = entry.file_stem + ".desktop";
    // The field code must stay a field code: it is appended after the escaping of the rest.
    std::string exec = desktop_entry_exec(entry.executable, entry.arguments) + " %u";
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Version=1.0\n"
                             "Name="
        + desktop_entry_string(entry.name)
        + "\n"
          "Exec="
        + exec
        + "\n"
          "Terminal=false\n"
          "NoDisplay=true\n"
          "MimeType="
        + mime_list + "\n";
    const auto entry_path = *data / "applications" / file_name;
    // An entry that cannot be read is simply written again.
    if (auto written = write_if_changed(entry_path, text, read_existing(entry_path).value_or("")); !written)
        return written;

    auto mimeapps_path = *config / "mimeapps.list";
    std::error_code error;
    // A mimeapps.list that links elsewhere (a checkout of the user's settings, say) is updated
    // where it points, so that the link stays a link.
    if (std::filesystem::is_symlink(mimeapps_path, error)) {
        auto target = std::filesystem::weakly_canonical(mimeapps_path, error);
        if (error)
            return std::unexpected("read " + mimeapps_path.string() + ": " + error.message());
        mimeapps_path = std::move(target);
    }
    // The file is rewritten whole, so one that exists but cannot be read is left alone: writing
    // only our lines would lose the user's other choices.
    const auto current = read_existing(mimeapps_path);
    if (!current)
        return std::unexpected(current.error());
    return write_if_changed(mimeapps_path, set_default_handlers(*current, mime_types, file_name), *current);
}

}  // namespace qm::platform
