// The Installed page: the local tagged images, each with "Run", "Run…" and
// "Remove".
#pragma once

#include "docker/types.h"
#include "messages/message.h"
#include "ui/page.h"

#include <cstddef>
#include <vector>

namespace vorlune {

struct RunForm;

struct InstalledPage {
    std::vector<ImageSummary> images;
    // Whether a list has arrived: until then an empty one says nothing.
    bool images_known = false;
    // Which images show, worked out once per list.
    std::vector<std::size_t> rows;

    void apply(ImageList list);
    // "Run…" opens `form`.
    void draw(const PageContext& context, RunForm& form);
};

// The images that carry a tag ("<none>:<none>" is none).
std::vector<std::size_t> installed_rows_of(const std::vector<ImageSummary>& images);

}  // namespace vorlune
