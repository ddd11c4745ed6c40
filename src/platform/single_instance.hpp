#pragma once

#include "base/error.hpp"
#include "platform/unique_handle.hpp"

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

private:
    // The lock file's descriptor (POSIX, -1 for none) or the mutex's HANDLE (Windows, 0).
    struct Traits {
        using Handle = std::intptr_t;
        static Handle invalid();
        static void close(Handle handle);
    };
    explicit SingleInstanceGuard(std::intptr_t handle) : m_handle(handle) {}
    UniqueHandle<Traits> m_handle;
};

} // namespace qv::platform
