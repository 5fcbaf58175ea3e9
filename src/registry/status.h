// One line for a registry's answer that is no success.
#pragma once

#include "registry/answer.h"

#include <string>
#include <string_view>

namespace vorlune::registry {

// For a 401 or 403 whose challenge was not Basic: the registry let no
// anonymous token through, as Docker Hub does for a private repository.
bool anonymous_refused(const Answer& answer);

// "HOST wants a login for WHAT; the Store uses none" (401, 403), else "HOST
// answered STATUS REASON for WHAT" with the registry's first error code and
// message when its body has them. `what` names what was asked ("the tags of
// library/redis"); peer text is escaped and cut short.
std::string describe_status(const Answer& answer, std::string_view host, std::string_view what);

}  // namespace vorlune::registry
