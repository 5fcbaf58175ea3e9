// The side panel: one button per page. It marks none; a list page's button
// also asks for its list anew.
#pragma once

#include "ui/page.h"

namespace vorlune {

struct NavigationPanel {
    void draw(const PageContext& context, Page& page);
};

}  // namespace vorlune
