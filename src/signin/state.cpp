/*
 * Makes the random state value and the authorization link that carries it. The system's random
 * source fills 16 bytes, or the call throws, and a small bit buffer recodes them as text. The
 * state's alphabet holds only characters that may stand in a query string unescaped.
 */
#include "signin/state.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/err.h>
#include <openssl/rand.h>
#endif

#include <array>
#include <stdexcept>

namespace vorlune {

std::string make_signin_state() {
    std::array<unsigned char, 16> bytes;
#ifdef _WIN32
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) throw std::runtime_error("no random bytes for the sign-in state: " + std::to_string(status));
#else
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for the sign-in state: " + std::to_string(ERR_get_error()));
#endif
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += alphabet[(bits >> count) & 63];
        }
    }
    // 128 bits fill 21 characters of six bits and leave 2. Shifted left by 4 they give the 22nd,
    // which is therefore A, Q, g or w.
    if (count > 0) text += alphabet[(bits << (6 - count)) & 63];
    return text;
}

std::string signin_link(const std::string& authorization_endpoint, const std::string& state) {
    return authorization_endpoint + "?client_id=localhost:9001&fred&state=" + state +
           "&scope=tunnel&redirect_uri=localhost:9001/callback";
}

}  // namespace vorlune
