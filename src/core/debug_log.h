#pragma once
// The debug log: off unless QM_DESKTOP_DEBUG names a file. Safe on any thread.
#include <string_view>

namespace qm {

// Appends the text and a line feed to the debug log file in one write, so lines written by two
// threads never interleave. The text is always one line: its line breaks, other control
// characters and bidirectional controls are written visibly (see visible_text). Does nothing when
// the log is off; failures are ignored.
void write_debug_line(std::string_view text);

}  // namespace qm
