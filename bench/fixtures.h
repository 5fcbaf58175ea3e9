// Synthetic daemon answers shared by the benchmarks and the loopback server:
// an image list of realistic records and the records of a large pull.
#pragma once

#include "docker/types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vorlune::bench {

// The body of GET /images/json with `count` records, as dockerd writes them.
std::string image_list_body(std::size_t count);

// One pull of `layers` layers with `per_layer` records each, every record
// carrying an id and a status: fs-layer and waiting lines, downloads three
// layers at a time, then extraction layer by layer.
std::vector<std::string> pull_lines(std::size_t layers, std::size_t per_layer);
std::vector<CreateImageInfo> pull_records(std::size_t layers, std::size_t per_layer);

inline constexpr std::size_t list_count = 10000;
inline constexpr std::size_t pull_layers = 100;
inline constexpr std::size_t pull_records_per_layer = 1000;

}  // namespace vorlune::bench
