// The Instances page: the running containers with their port links, then
// the others, dimmed.
#pragma once

#include "docker/types.h"
#include "messages/message.h"
#include "ui/page.h"

#include <cstddef>
#include <vector>

namespace vorlune {

struct LogWindows;

struct InstancesPage {
    std::vector<ContainerSummary> containers;
    // Whether a list has arrived: until then an empty one says nothing.
    bool containers_known = false;
    // Which containers show, running first, worked out once per list.
    std::vector<std::size_t> running_rows;
    std::vector<std::size_t> stopped_rows;

    void apply(ContainerList list);
    // "Logs" opens a view in `logs`.
    void draw(const PageContext& context, LogWindows& logs);
};

// The containers that are running or whose state is unknown.
std::vector<std::size_t> instance_rows_of(const std::vector<ContainerSummary>& containers);
// The other containers, shown dimmed below those.
std::vector<std::size_t> stopped_rows_of(const std::vector<ContainerSummary>& containers);

}  // namespace vorlune
