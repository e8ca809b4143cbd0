#include "platform/installer.h"

#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"

namespace qm::platform {

std::expected<std::filesystem::path, std::string> start_installer(std::span<const std::uint8_t> bytes,
                                                                  const std::string& flag)
{
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::string folder_template = (base / "quillomere-update-XXXXXX").string();
    std::vector<char> folder_buf(folder_template.begin(), folder_template.end());
    folder_buf.push_back('\0');
    if (::mkdtemp(folder_buf.data()) == nullptr)
        return std::unexpected(errno_text("making the installer's folder", errno));
    std::filesystem::path folder(folder_buf.data());
    std::filesystem::path path = folder / "quillomere-desktop-setup";
    // What was written is removed again when the installer cannot be started.
    auto fail = [&folder](std::string text) -> std::expected<std::filesystem::path, std::string> {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return std::unexpected(std::move(text));
    };

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return fail(errno_text("writing the installer", errno));
    auto written = write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // Executable for its owner alone, whatever the umask left of the mode.
    if (written && (::fchmod(fd, 0700) != 0 || ::fsync(fd) != 0))
        written = std::unexpected(errno);
    ::close(fd);
    if (!written)
        return fail(errno_text("writing the installer", written.error()));

    SpawnOptions options;
    options.program = path;
    options.args = {flag};
    auto started = spawn_detached(options);
    // Another thread that forks while the file is still open for writing keeps a copy of that
    // descriptor until its exec; starting the file fails with ETXTBSY meanwhile, so try again.
    for (int attempt = 0; attempt < 20 && !started && started.error().error_number == ETXTBSY; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        started = spawn_detached(options);
    }
    if (!started)
        return fail("starting the installer: " + started.error().message);
    return path;
}

}  // namespace qm::platform
