#pragma once
// Helpers shared by the test suites. Every test makes its own folders and environment; nothing
// here touches the real user's files.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) one environment variable and restores the old value on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A temporary home: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR point inside it
// for the object's lifetime.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& home() const { return m_dir.path(); }
    std::filesystem::path data_home() const { return home() / ".local/share"; }
    std::filesystem::path config_home() const { return home() / ".config"; }
    std::filesystem::path runtime_dir() const { return home() / "run"; }

private:
    TempDir m_dir;
    ScopedEnv m_home, m_data, m_config, m_runtime;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Whether read_lines keeps a last line that has no line feed yet. A file another process is
// still writing may end in half a line: `skip_unfinished` reads only the lines written whole.
enum class LastLine { keep, skip_unfinished };
// The lines of a text file without their line feeds; none when the file is missing.
std::vector<std::string> read_lines(const std::filesystem::path& path, LastLine last = LastLine::keep);

// Checks the condition until it holds or the limit passes, and returns its last answer. Between
// checks it calls `pause`, which by default sleeps 10 ms; a test driving an event loop passes a
// pause that runs the loop instead.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                const std::function<void()>& pause = {});
// Whether the process exists and has not ended: a zombie (ended, not yet collected) has ended.
bool process_alive(int pid);

// tests/ in the source tree, and the folder of the test binaries.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// The built quillomere-desktop executable.
std::filesystem::path program_path();

}  // namespace qm::test
