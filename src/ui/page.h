// The pages of the central panel, one at a time.
#pragma once

namespace vorlune {

enum class Page { Store, Installed, Instances, Network };

}  // namespace vorlune
