// The sign-in server's answer, head and body, through the request's own
// reading, from memory. Input: byte 0 sets the size of the pieces the bytes
// arrive in (1 to 2048), byte 1 the body limit (64 bytes a step); the rest is the answer,
// after which the server closes. A body that is read must be within the limit.
#include "signin/https_answer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static boost::asio::io_context context;
    const vorlune::HttpsLimits limits{vorlune::SIGNIN_REQUEST_DEADLINE, std::size_t(data[1]) * 64};
    boost::beast::test::stream server(context, {reinterpret_cast<const char*>(data) + 2, size - 2});
    server.read_size(std::size_t(1) << (data[0] % 12));
    server.close_remote();

    bool done = false;
    boost::asio::co_spawn(context, vorlune::read_answer(server, limits),
                          [&](std::exception_ptr failure, std::string body) {
                              done = true;
                              if (!failure) {
                                  if (body.size() > limits.max_body) std::abort();
                                  return;
                              }
                              try {
                                  std::rethrow_exception(failure);
                              } catch (const vorlune::MetadataError& e) {
                                  if (e.prefix() != "req failed" && e.prefix() != "failed to bytes") std::abort();
                              }
                          });
    context.restart();
    context.run();
    if (!done) std::abort();
    return 0;
}
