/*
 * Implements the shared test helpers: temporary folders and environment variables that undo
 * themselves on destruction, whole-file reads and writes, line splitting, polling against a
 * deadline, and a check for live processes. TempHome builds on TempDir and ScopedEnv. Its folder
 * member is declared first, so the folder exists before the variables point into it, and on
 * destruction the variables are restored before the folder is removed.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace qm::test {

TempDir::TempDir()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer that
    // ends in exactly those six characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Resolving links here lets tests compare this path with fully resolved paths the program
    // reports, as the installer-folder check in the update tests does.
    m_path = std::filesystem::canonical(pattern);
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind without notice.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name))
{
    // The pointer from getenv may be invalidated by the setenv below, so the old value is copied
    // first.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value)
        setenv(m_name.c_str(), value->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    // A variable that did not exist before is removed again rather than left set to an empty
    // value.
    if (m_old)
        setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

TempHome::TempHome()
    : m_home("HOME", m_dir.path().string()),
      m_data("XDG_DATA_HOME", (m_dir.path() / ".local/share").string()),
      m_config("XDG_CONFIG_HOME", (m_dir.path() / ".config").string()),
      m_runtime("XDG_RUNTIME_DIR", (m_dir.path() / "run").string())
{
    std::filesystem::create_directories(runtime_dir());
    // The XDG base directory specification expects the runtime folder to be accessible only by its
    // owner.
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
}

std::string read_file(const std::filesystem::path& path)
{
    // A file that cannot be opened yields an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    // A bare file name has no parent folder to create.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> read_lines(const std::filesystem::path& path, LastLine last)
{
    std::vector<std::string> lines;
    std::error_code ec;
    // Any error while checking counts as a missing file, which gives an empty result.
    if (!std::filesystem::exists(path, ec))
        return lines;
    const std::string text = read_file(path);
    std::size_t start = 0;
    // For "a\nb\nc", the loop yields "a" and "b" and leaves start at 4; "c" is kept or dropped
    // below. For "a\n", start ends equal to the size, so nothing follows.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size() && last == LastLine::keep)
        lines.push_back(text.substr(start));
    return lines;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                const std::function<void()>& pause)
{
    // The steady clock is unaffected by changes to the wall clock.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        if (pause)
            pause();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline counts a condition that came true during the final pause;
    // with a zero limit, this is the only check.
    return condition();
}

bool process_alive(int pid)
{
    // Signal 0 only tests whether the process exists; a process that cannot be signalled, for
    // example one owned by another user, also counts as not alive.
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    // The state follows the command name, which is in parentheses and may hold any character.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // In "pid (comm) S ...", the state letter is two characters after the last ')'. A process that
    // vanished before the read gives an empty text and counts as not alive.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::filesystem::path source_dir()
{
    // These paths are compiled in as macros by the build.
    return QM_TEST_SOURCE_DIR;
}
std::filesystem::path binary_dir()
{
    return QM_TEST_BINARY_DIR;
}
std::filesystem::path program_path()
{
    return QM_PROGRAM_PATH;
}

}  // namespace qm::test
