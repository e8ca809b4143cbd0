/*
 * Writes the desktop entries the program keeps for itself and edits mimeapps.list. Every file goes
 * through write_replacing, which creates the parent folder, writes a ".tmp" sibling and renames it
 * over the target. autostart_path derives each autostart file name from the config home, so
 * writing, removing and checking the entry all use the same path. register_scheme_handler writes
 * the handler entry first and rewrites mimeapps.list through set_default_handlers only after that,
 * so a failed entry is never made a default.
 */
#include "platform/desktop/qt_desktop_entries.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/paths.h"

namespace qm::desktop {

namespace {

DesktopResult<void> write_replacing(const std::filesystem::path& path, std::string_view text)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(ec.message());
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out)
            return std::unexpected("cannot write " + tmp.string());
    }
    // The rename swaps the new content in over an existing target in one step, so a reader sees
    // the old file or the whole new one.
    std::filesystem::rename(tmp, path, ec);
    if (ec)
        return std::unexpected(ec.message());
    return {};
}

// Values of a desktop entry are single lines.
std::string one_line(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

DesktopResult<std::filesystem::path> autostart_path(std::string_view stem)
{
    auto config = platform::config_home();
    if (!config)
        return std::unexpected(config.error());
    // For example, stem "app" gives <config home>/autostart/app.desktop. A failure to find the
    // config home is passed on unchanged.
    return *config / "autostart" / (std::string(stem) + ".desktop");
}

}  // namespace

// Each special character gets the backslash the Exec quoting needs, and every backslash is written
// doubled once more because the key-file reader unescapes once. For example, a$b is stored as
// "a\\$b", which the key-file level reads as "a\$b" and the Exec level as a$b. Likewise a%b is
// stored as "a%%b".
std::string desktop_exec_word(std::string_view path)
{
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";  // a backslash, itself escaped for the key-file level
        else if (c == '\\')
            quoted += "\\\\\\";
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

DesktopResult<void> write_autostart_entry(const AutostartEntry& entry)
{
    auto path = autostart_path(entry.file_stem);
    if (!path)
        return std::unexpected(path.error());
    // The program and each argument are quoted separately and joined by single spaces, so an
    // argument containing spaces stays one word.
    std::string exec = desktop_exec_word(entry.program);
    for (const auto& arg : entry.args)
        exec += " " + desktop_exec_word(arg);
    // Name and Exec pass through one_line so that a newline in them cannot start a new key in the
    // entry.
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + one_line(entry.name) +
                       "\nExec=" + one_line(exec) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return write_replacing(*path, text);
}

DesktopResult<void> remove_autostart_entry(std::string_view file_stem)
{
    auto path = autostart_path(file_stem);
    if (!path)
        return std::unexpected(path.error());
    std::error_code ec;
    // remove with an error code reports no error for a file that is already gone, so removing
    // twice succeeds.
    std::filesystem::remove(*path, ec);
    if (ec)
        return std::unexpected(ec.message());
    return {};
}

DesktopResult<bool> autostart_entry_exists(std::string_view file_stem)
{
    auto path = autostart_path(file_stem);
    if (!path)
        return std::unexpected(path.error());
    std::error_code ec;
    bool exists = std::filesystem::is_regular_file(*path, ec);
    // A missing entry is reported as false rather than as a failure; any other error from the
    // status check is returned.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(ec.message());
    return exists;
}

// New entries go at the end of the first [Default Applications] section, and lines there that
// begin with one of the types and "=" are dropped. For example, "[Default
// Applications]\nx-scheme-handler/foo=old.desktop\n[Added Associations]" with type
// x-scheme-handler/foo and new.desktop drops the old line. It then places
// "x-scheme-handler/foo=new.desktop" just before "[Added Associations]".
std::string set_default_handlers(std::string_view mimeapps, const std::vector<std::string>& mime_types,
                                 std::string_view desktop_file)
{
    std::vector<std::string> lines;
    std::istringstream in{std::string(mimeapps)};
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);

    auto is_ours = [&](const std::string& line) {
        for (const auto& type : mime_types)
            if (line.starts_with(type + "="))
                return true;
        return false;
    };
    std::vector<std::string> out;
    bool in_defaults = false, placed = false;
    auto place = [&] {
        for (const auto& type : mime_types)
            out.push_back(type + "=" + std::string(desktop_file));
        placed = true;
    };
    for (const auto& line : lines) {
        // A header closes the section before it, which is where still-unplaced entries are
        // inserted.
        if (line.starts_with("[")) {
            if (in_defaults && !placed)
                place();
            in_defaults = line == "[Default Applications]";
            out.push_back(line);
            continue;
        }
        // Lines are dropped only inside a defaults section, so the same type under another section
        // is kept.
        if (in_defaults && is_ours(line))
            continue;
        out.push_back(line);
    }
    // The defaults section may run to the end of the text with no header after it.
    if (in_defaults && !placed)
        place();
    // Without any defaults section, one is appended at the end, so empty input yields only the new
    // section.
    if (!placed) {
        out.push_back("[Default Applications]");
        place();
    }
    std::string text;
    // Every line is written back with a newline, so text lacking a final newline gains one.
    for (const auto& line : out)
        text += line + "\n";
    return text;
}

DesktopResult<void> register_scheme_handler(std::string_view file_stem, std::string_view name,
                                            std::string_view program, const std::vector<std::string>& schemes)
{
    auto data = platform::data_home();
    if (!data)
        return std::unexpected(data.error());
    auto config = platform::config_home();
    if (!config)
        return std::unexpected(config.error());
    std::string file = std::string(file_stem) + ".desktop";
    std::vector<std::string> types;
    std::string mime_line;
    // Each scheme becomes an x-scheme-handler type, listed in MimeType with a ';' after each and
    // handed to set_default_handlers.
    for (const auto& scheme : schemes) {
        types.push_back("x-scheme-handler/" + scheme);
        mime_line += types.back() + ";";
    }
    // The %u after the quoted program is the field code the launcher replaces with the URL;
    // NoDisplay keeps the handler out of application menus.
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + one_line(name) +
                       "\nExec=" + one_line(desktop_exec_word(program)) + " %u\nTerminal=false\nNoDisplay=true\n" +
                       "MimeType=" + mime_line + "\n";
    if (auto written = write_replacing(*data / "applications" / file, text); !written)
        return written;

    // A missing or unreadable mimeapps.list reads as empty text, so a new file holding just the
    // defaults section is written.
    std::string current;
    {
        std::ifstream in(*config / "mimeapps.list", std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        current = buffer.str();
    }
    return write_replacing(*config / "mimeapps.list", set_default_handlers(current, types, file));
}

}  // namespace qm::desktop
