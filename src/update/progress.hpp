#pragma once

#include "base/shared.hpp"

#include <string>

namespace qv::update {

// What a patch run publishes for the front ends; each value has its own lock.
struct UpdateProgress {
    SharedPtr<float> progress = make_shared_value<float>(0.0f);
    SharedPtr<std::string> status = make_shared_value<std::string>();
    SharedPtr<std::string> current_file = make_shared_value<std::string>();
    SharedPtr<std::string> speed = make_shared_value<std::string>();
};

} // namespace qv::update
