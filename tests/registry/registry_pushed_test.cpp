// What docker pushed to the registry fixture, as the registry client lists it.
#include "registry/listing.h"
#include "registry_peers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorlune::registry {
namespace {

using test::isolated;
using test::run;

// The images docker pushed, as the engine lists them.
TEST(RegistryPushed, TagsOfAnImageTheEnginePushed) {
    const std::string registry = test::peer_env("VORLUNE_TEST_REGISTRY");
    EXPECT_EQ(run(list_tags(registry, "vorlune/layers", isolated())).names, (std::vector<std::string>{"v1", "v2"}));
    const auto catalogue = run(list_catalog(registry, isolated())).names;
    EXPECT_NE(std::find(catalogue.begin(), catalogue.end(), "vorlune/layers"), catalogue.end());
}

}  // namespace
}  // namespace vorlune::registry
