// The scalar callbacks of a json::basic_parser handler that keeps strings and
// integers and takes any other scalar as a value of the wrong kind: the
// streaming decoders differ only in what they do with each. `Handler` gives
// idle() (nothing is read now), integer(std::int64_t) and
// other_scalar(bool null).
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include <cstdint>
#include <limits>

namespace vorlune::detail {

template <class Handler>
struct JsonScalars {
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }

    bool on_int64(std::int64_t n, boost::json::string_view, boost::json::error_code&) {
        if (!self().idle()) self().integer(n);
        return true;
    }

    bool on_uint64(std::uint64_t n, boost::json::string_view, boost::json::error_code&) {
        if (self().idle()) return true;
        if (n <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            self().integer(std::int64_t(n));
        else
            self().other_scalar(false);
        return true;
    }

    bool on_double(double, boost::json::string_view, boost::json::error_code&) {
        if (!self().idle()) self().other_scalar(false);
        return true;
    }

    bool on_bool(bool, boost::json::error_code&) {
        if (!self().idle()) self().other_scalar(false);
        return true;
    }

    bool on_null(boost::json::error_code&) {
        if (!self().idle()) self().other_scalar(true);
        return true;
    }

    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    Handler& self() { return static_cast<Handler&>(*this); }
};

}  // namespace vorlune::detail
