// A Beast body for GET /images/json that decodes the answer as it is read:
// the bytes go from the connection's read buffer straight into
// ImageListDecoder, with no copy of the whole body and no JSON tree. The
// answer of a failure status keeps its text for the error message instead.
//   http::response_parser<ImageListBody> parser;
//   co_await http::async_read(stream, buffer, parser, ...);
//   records = parser.get().body().records();  // or DockerError
#pragma once

#include "docker/image_list_decoder.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

struct ImageListBody {
    class value_type {
    public:
        // The records of a successful answer, or its DockerError.
        std::vector<ImageSummary> records() {
            if (failure_) std::rethrow_exception(failure_);
            return decoder_.finish();
        }

        // The body of an answer whose status is a failure.
        const std::string& text() const { return text_; }

    private:
        friend ImageListBody;
        ImageListDecoder decoder_;
        std::exception_ptr failure_;
        std::string text_;
        bool decoding_ = true;
    };

    class reader {
    public:
        // The status is not read yet when the parser makes its reader.
        template <bool is_request, class Fields>
        reader(boost::beast::http::header<is_request, Fields>& head, value_type& body)
            : status_([&head]() -> unsigned {
                  if constexpr (is_request)
                      return 200;
                  else
                      return head.result_int();
              }),
              body_(body) {}

        // Called once the head is read: the client's success statuses are 2xx, 304 and 101.
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) {
            ec = {};
            const unsigned status = status_();
            body_.decoding_ = status / 100 == 2 || status == 304 || status == 101;
        }

        // A syntax error ends the decoding but not the reading, so the
        // connection stays usable.
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            ec = {};
            std::size_t used = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                const std::string_view piece(static_cast<const char*>(buffer.data()), buffer.size());
                used += piece.size();
                if (!body_.decoding_) {
                    body_.text_ += piece;
                } else if (!body_.failure_) {
                    try {
                        body_.decoder_.feed(piece);
                    } catch (const DockerError&) {
                        body_.failure_ = std::current_exception();
                    }
                }
            }
            return used;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        std::function<unsigned()> status_;
        value_type& body_;
    };
};

}  // namespace vorlune
