/*
 * Hands the link to the Windows shell's "open" verb and reports a failure as text.
 */
#include "process/open_link.h"

#include "text/wide_text.h"

#include <windows.h>
#include <shellapi.h>

namespace vorlune {

BrowserStart start_browser(const std::string& target) {
    BrowserStart start;
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns more than 32 on success; lower values are error codes.
    if (result <= 32) start.failure = "ShellExecuteW failed with " + std::to_string(result);
    return start;
}

}  // namespace vorlune
