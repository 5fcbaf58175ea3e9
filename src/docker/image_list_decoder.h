// The body of GET /images/json decoded as it arrives: records are built from
// the parser's events, with no JSON tree and no copy of the whole body. It
// agrees with decode_image_list on every body, in records and in failures.
#pragma once

#include "docker/types.h"

#include <memory>
#include <string_view>
#include <vector>

namespace vorlune {

class ImageListDecoder {
public:
    ImageListDecoder();
    ~ImageListDecoder();
    ImageListDecoder(ImageListDecoder&&) noexcept;
    ImageListDecoder& operator=(ImageListDecoder&&) noexcept;

    // The next piece of the body, split anywhere. Throws DockerError as soon
    // as the body cannot be JSON; a record that does not decode is reported
    // by finish, since a later syntax error would take precedence.
    void feed(std::string_view piece);

    // The end of the body: the records, or DockerError. Call once.
    std::vector<ImageSummary> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorlune
