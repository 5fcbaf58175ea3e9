// Line output that survives an immediate process exit: every line is written
// whole and flushed at once.
#pragma once

#include <string_view>

namespace vorlune {

void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace vorlune
