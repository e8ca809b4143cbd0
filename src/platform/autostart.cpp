/*
 * Writes, removes and reads back the login autostart entry, and builds the escaped Name= and Exec=
 * values desktop entries share. The entry's path always comes from autostart_file. Reading back
 * scans only the [Desktop Entry] group. Exec= values get two escaping passes in a fixed order:
 * argument quoting and "%" doubling first, then the string escapes.
 */
#include "platform/autostart.h"

#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace qm::platform {

namespace {

// An autostart entry is a few lines; anything far larger is not one of ours.
constexpr std::uintmax_t max_entry_bytes = 1 << 20;

// Characters that make the Exec rules ask for a quoted argument.
bool needs_quotes(std::string_view argument)
{
    // An empty argument is still quoted, so it stays on the line as "" instead of vanishing.
    if (argument.empty())
        return true;
    // "%" is not in this set because it is doubled separately for every argument.
    return argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

}  // namespace

// Strips only spaces, tabs and carriage returns, so a CRLF line read with getline loses its
// trailing \r; blanks alone give an empty string.
std::string trim_entry_text(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::string desktop_entry_string(std::string_view text)
{
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += ch;
        }
    }
    return out;
}

// The executable is quoted like any argument. Example: executable "/opt/q app" with argument 50%
// gives "/opt/q app" 50%%; an argument $HOME becomes "\$HOME", which the final pass turns into
// "\\$HOME".
std::string desktop_entry_exec(const std::filesystem::path& executable, const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{executable.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::string line;
    for (const std::string& argument : all) {
        if (!line.empty())
            line += ' ';
        std::string quoted;
        if (needs_quotes(argument)) {
            quoted += '"';
            for (char ch : argument) {
                // Inside quotes only these four characters are escaped; a space or single quote
                // stays as it is.
                if (ch == '"' || ch == '`' || ch == '$' || ch == '\\')
                    quoted += '\\';
                quoted += ch;
            }
            quoted += '"';
        } else {
            quoted = argument;
        }
        // "%" starts a field code; a literal one is doubled.
        for (char ch : quoted) {
            line += ch;
            if (ch == '%')
                line += '%';
        }
    }
    // This pass doubles the backslashes the quoting step added, so it must run after it.
    return desktop_entry_string(line);
}

std::expected<std::filesystem::path, std::string> autostart_file(std::string_view file_stem)
{
    auto base = config_home();
    if (!base)
        return std::unexpected(base.error());
    return *base / "autostart" / (std::string(file_stem) + ".desktop");
}

std::expected<void, std::string> enable_autostart(const LaunchEntry& entry)
{
    auto file = autostart_file(entry.file_stem);
    if (!file)
        return std::unexpected(file.error());
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name="
        + desktop_entry_string(entry.name)
        + "\n"
          "Exec="
        + desktop_entry_exec(entry.executable, entry.arguments)
        + "\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
    return write_file_replacing(*file, text);
}

std::expected<void, std::string> disable_autostart(std::string_view file_stem)
{
    auto file = autostart_file(file_stem);
    if (!file)
        return std::unexpected(file.error());
    std::error_code error;
    // The error_code overload of remove sets no error when the file is absent, which is why
    // disabling a missing entry succeeds.
    std::filesystem::remove(*file, error);
    if (error)
        return std::unexpected("remove " + file->string() + ": " + error.message());
    return {};
}

std::expected<bool, std::string> is_autostart_enabled(std::string_view file_stem)
{
    auto file = autostart_file(file_stem);
    if (!file)
        return std::unexpected(file.error());
    // Read without waiting: a named pipe in the entry's place must not hang the caller.
    auto text = read_regular_file(*file, max_entry_bytes);
    if (!text) {
        // A missing file means off rather than an error; an oversized file and any other failure
        // share one message.
        switch (text.error()) {
        case ReadFailure::missing: return false;
        case ReadFailure::not_regular: return std::unexpected("read " + file->string() + ": not a regular file");
        case ReadFailure::too_large:
        case ReadFailure::failed: break;
        }
        return std::unexpected("read " + file->string() + ": cannot read");
    }
    std::istringstream in(*text);
    std::string line;
    bool in_main_group = false;
    bool has_exec = false;
    bool disabled = false;
    // A group header switches the flag, lines before any header are skipped, and lines without "="
    // are ignored.
    while (std::getline(in, line)) {
        const std::string t = trim_entry_text(line);
        if (t.starts_with('[')) {
            in_main_group = t == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group)
            continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim_entry_text(std::string_view(t).substr(0, eq));
        const std::string value = trim_entry_text(std::string_view(t).substr(eq + 1));
        // A later Exec= overrides an earlier one, so an empty last Exec= reads as off, while a
        // disabling key, once seen, stays in force.
        if (key == "Exec")
            has_exec = !value.empty();
        else if (key == "Hidden" && value == "true")
            disabled = true;
        else if (key == "X-GNOME-Autostart-enabled" && value == "false")
            disabled = true;
    }
    return has_exec && !disabled;
}

}  // namespace qm::platform
