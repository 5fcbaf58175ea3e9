/*
 * Builds the JSON text of an image list and of a pull's progress lines purely from indexes and
 * counts, so equal arguments give equal bytes. Digests and layer ids come from one seeded
 * generator, and each use has its own seed offset. The pull is first written as text lines; the
 * record form decodes those same lines, so both agree in order and content.
 */
#include "fixtures.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>

namespace vorlune::bench {
namespace {

// Deterministic pseudo-random hex, so every run serves the same bytes.
std::string hex_digest(std::uint64_t seed) {
    std::string out;
    std::uint64_t x = seed;
    // Each round adds 16 zero-padded digits, so four rounds give exactly 64.
    while (out.size() < 64) {
        // splitmix64
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        char part[17];
        std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(z));
        out += part;
    }
    return out;
}

// Image digests use seeds from 0, 500000 and 900000, so with up to 100,000 images none shares a
// seed with a layer.
std::string layer_id(std::size_t layer) { return hex_digest(layer + 1000000).substr(0, 12); }

std::string bar(std::int64_t current, std::int64_t total) {
    const int width = 50;
    // A total of 0 gives an empty bar instead of a division by zero. Halfway, 1500000 of 3000000,
    // filled is 25: 25 '=', one '>' and 24 spaces. When complete it is 50 and no '>' is drawn.
    const int filled = total ? static_cast<int>(current * width / total) : 0;
    std::string out = "[";
    for (int i = 0; i < width; ++i) out += i < filled ? '=' : (i == filled ? '>' : ' ');
    char amounts[64];
    std::snprintf(amounts, sizeof amounts, "]  %.3gMB/%.3gMB", current / 1e6, total / 1e6);
    return out + amounts;
}

}  // namespace

std::string image_list_body(std::size_t count) {
    boost::json::array list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name =
            "registry.example.com:5000/team-" + std::to_string(i % 37) + "/service-" + std::to_string(i);
        boost::json::object labels;
        labels["maintainer"] = "platform-team@example.com";
        labels["org.opencontainers.image.version"] = "1." + std::to_string(i % 20) + ".3";
        labels["org.opencontainers.image.source"] = "https://git.example.com/team/service-" + std::to_string(i);
        boost::json::array tags;
        tags.emplace_back(name + ":v1." + std::to_string(i % 20));
        // Images 0, 3, 6 and so on carry two tags, the others one.
        if (i % 3 == 0) tags.emplace_back(name + ":latest");
        boost::json::object record;
        record["Containers"] = -1;
        record["Created"] = 1700000000 + static_cast<std::int64_t>(i) * 97;
        record["Id"] = "sha256:" + hex_digest(i);
        record["Labels"] = std::move(labels);
        record["ParentId"] = i % 4 == 0 ? std::string() : "sha256:" + hex_digest(i + 500000);
        record["RepoDigests"] = boost::json::array{boost::json::value(name + "@sha256:" + hex_digest(i + 900000))};
        record["RepoTags"] = std::move(tags);
        record["SharedSize"] = -1;
        record["Size"] = 5000000 + static_cast<std::int64_t>(i) * 1013;
        record["VirtualSize"] = 5000000 + static_cast<std::int64_t>(i) * 1013;
        list.emplace_back(std::move(record));
    }
    return boost::json::serialize(list);
}

std::vector<std::string> pull_lines(std::size_t layers, std::size_t per_layer) {
    // Per layer: 2 opening lines, `downloads` progress lines, 2 download
    // closing lines, `extracts` progress lines, 1 closing line.
    const std::size_t downloads = (per_layer - 5) / 2;
    // Takes the odd record left by the halving. For 1000 per layer: 497 downloads and 498
    // extracts, plus 5 fixed lines. per_layer must be at least 5, as the subtraction is unsigned.
    const std::size_t extracts = per_layer - 5 - downloads;
    std::vector<std::string> lines;
    lines.reserve(layers * per_layer);
    // A negative current, the default, marks a line without progress: it gets an empty
    // progressDetail and no progress text.
    auto line = [&](std::size_t layer, const char* status, std::int64_t current = -1, std::int64_t total = 0) {
        boost::json::object record;
        record["status"] = status;
        if (current >= 0) {
            record["progressDetail"] = boost::json::object{{"current", current}, {"total", total}};
            record["progress"] = bar(current, total);
        } else {
            record["progressDetail"] = boost::json::object{};
        }
        record["id"] = layer_id(layer);
        lines.push_back(boost::json::serialize(record));
    };
    auto layer_size = [](std::size_t layer) { return static_cast<std::int64_t>(3000000 + layer * 7919); };
    for (std::size_t l = 0; l < layers; ++l) line(l, "Pulling fs layer");
    for (std::size_t l = 0; l < layers; ++l) line(l, "Waiting");
    // With 100 layers the last group holds only layer 99.
    for (std::size_t first = 0; first < layers; first += 3) {
        const std::size_t last = std::min(first + 3, layers);
        // Layers of a group take turns at each step. k starts at 1 and ends at downloads, so the
        // last line reports exactly the full size; layer 0 goes from 6036 to 3000000.
        for (std::size_t k = 1; k <= downloads; ++k)
            for (std::size_t l = first; l < last; ++l)
                line(l, "Downloading", layer_size(l) * k / downloads, layer_size(l));
        for (std::size_t l = first; l < last; ++l) {
            line(l, "Verifying Checksum");
            line(l, "Download complete");
        }
    }
    // Starts after every layer has finished downloading, and completes one layer before the next
    // begins.
    for (std::size_t l = 0; l < layers; ++l) {
        for (std::size_t k = 1; k <= extracts; ++k) line(l, "Extracting", layer_size(l) * k / extracts, layer_size(l));
        line(l, "Pull complete");
    }
    return lines;
}

std::vector<CreateImageInfo> pull_records(std::size_t layers, std::size_t per_layer) {
    std::vector<CreateImageInfo> records;
    for (const auto& line : pull_lines(layers, per_layer)) records.push_back(decode_create_image_line(line));
    return records;
}

}  // namespace vorlune::bench
