// Which links go to the desktop's default browser: web links only. Starting
// the browser is process/open_link.h's.
#pragma once

#include <functional>
#include <string>

namespace vorlune {

// Opens `target` when it is an http or https URL with a host; otherwise opens
// nothing and says why on standard error. True when it was handed on. Does
// not wait for the browser, which runs in a session of its own with the null
// device on its standard streams.
bool open_link(const std::string& target);

// Replaces what open_link hands accepted targets to; an empty function puts
// back the desktop's opener. For tests.
void set_link_launcher(std::function<void(const std::string&)> launcher);

}  // namespace vorlune
