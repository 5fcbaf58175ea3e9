// Pulls an image and reports download and extract progress summed over its
// layers.
#pragma once

#include "host/docker_client.h"
#include "shell/message.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <unordered_map>

namespace vorlune {

// The reference as the daemon wants it: a tag after the last "/" or a digest
// goes into `tag`; a name with neither gets "latest".
CreateImageOptions pull_options(std::string_view image_name);

// The two tables of one pull, fed record by record.
class PullProgress {
public:
    // Applies one record; false when it has no id or no status and is dropped.
    bool apply(const CreateImageInfo& record);
    Progress download() const { return sum(download_); }
    Progress extract() const { return sum(extract_); }

private:
    static Progress sum(const std::unordered_map<std::string, Progress>& table);
    std::unordered_map<std::string, Progress> download_;
    std::unordered_map<std::string, Progress> extract_;
};

boost::asio::awaitable<void> download_image(DockerClient docker, MessageSender sender, std::string image_name);

}  // namespace vorlune
