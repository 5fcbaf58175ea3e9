// The certificate authorities this machine trusts, for OpenSSL.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace vorlune {

// Adds the system's trusted roots to `context`: OpenSSL's default paths on
// Linux; on Windows, where those are folders under OpenSSL's build prefix,
// the roots of the system's store. Throws boost::system::system_error.
void use_system_roots(boost::asio::ssl::context& context);

}  // namespace vorlune
