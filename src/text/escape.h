// Text from outside (a daemon, a server, a container, the user) made safe for
// a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vorlune {

// Shows control characters as escapes ("\n", "\r", "\t", "\x1b"), and so
// bytes that are not UTF-8 and the C1 controls; keeps printable UTF-8 as it is.
std::string escape_control(std::string_view text);

}  // namespace vorlune
