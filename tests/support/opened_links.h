// Records what the program opens as links instead of opening them, from any
// thread, for as long as it lives.
#pragma once

#include "ui/link_opener.h"

#include <mutex>
#include <string>
#include <vector>

namespace vorlune::test {

class OpenedLinks {
public:
    OpenedLinks() {
        set_link_launcher([this](const std::string& target) {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
        });
    }
    ~OpenedLinks() { set_link_launcher({}); }
    OpenedLinks(const OpenedLinks&) = delete;
    OpenedLinks& operator=(const OpenedLinks&) = delete;

    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

}  // namespace vorlune::test
