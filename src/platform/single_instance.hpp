#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string_view>

namespace qv::platform {

// Why the claim was not made: another process holds it, or the claim cannot be made at all.
struct InstanceRefusal {
    bool another_instance = false;
    Error error;
};

// Machine-wide proof that this process is the only one running under `name`. The claim ends
// when the guard is destroyed or the process ends, however it ends.
class SingleInstanceGuard {
public:
    // Fails when another process holds the claim, or when it cannot be made.
    static std::expected<SingleInstanceGuard, InstanceRefusal> acquire(std::string_view name);

    SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
    SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard();

private:
    explicit SingleInstanceGuard(std::intptr_t handle) : m_handle(handle) {}
    void release();
    std::intptr_t m_handle;
};

} // namespace qv::platform
