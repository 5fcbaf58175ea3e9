// Text helpers of the Docker client: request encodings and answer texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vorlune::detail {

bool valid_utf8(std::string_view text);

// application/x-www-form-urlencoded
std::string form_encode(std::string_view text);
std::string path_segment(std::string_view text);
// "?k=v&k=v" in the order given.
std::string query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
std::string base64(std::string_view in);

bool success_status(unsigned status);
// The daemon's "message" when the body is such JSON, else the body, else the status.
std::string failure_text(unsigned status, std::string_view reason, std::string_view body);
bool blank(std::string_view line);

}  // namespace vorlune::detail
