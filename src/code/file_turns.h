#pragma once
// Turns on files: the program's own changes to one file (write, edit, undo's restore) take
// turns, so that each reads the text the one before it wrote and no change is lost.
//
// A turn is keyed by the file's absolute path as the path rules resolved it (ToolPath::full), so
// that a link and the name it leads to share one turn. Taking a turn waits while another thread
// holds the file's turn. A thread takes one turn at a time: two could wait on each other.
// Safe on any thread.
#include <filesystem>
#include <string>

namespace qm::code {

// Holds the file's turn from construction (waiting for it) to destruction.
class FileTurn {
public:
    explicit FileTurn(const std::filesystem::path& file);
    ~FileTurn();
    FileTurn(const FileTurn&) = delete;
    FileTurn& operator=(const FileTurn&) = delete;

private:
    std::string m_key;
};

}  // namespace qm::code
