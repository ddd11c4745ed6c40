#include "platform/files.hpp"
#include "platform/single_instance.hpp"
#include "platform/win32_text.hpp"

#include <string>
#include <utility>
#include <windows.h>

namespace qv::platform {

std::expected<SingleInstanceGuard, InstanceRefusal>
SingleInstanceGuard::acquire(std::string_view name) {
    // The global namespace makes the name visible to every logged-on user.
    std::wstring mutex_name = L"Global\\" + win32::widen(name);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    // Another user's mutex of that name may deny us access: it is still another patcher.
    if (mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED)
        return std::unexpected(
            InstanceRefusal{.another_instance = true,
                            .error = Error("another instance holds " + win32::narrow(mutex_name))});
    if (mutex == nullptr)
        return std::unexpected(
            InstanceRefusal{.another_instance = false, .error = last_system_error()});
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return std::unexpected(
            InstanceRefusal{.another_instance = true,
                            .error = Error("another instance holds " + win32::narrow(mutex_name))});
    }
    return SingleInstanceGuard(reinterpret_cast<std::intptr_t>(mutex));
}

SingleInstanceGuard::Traits::Handle SingleInstanceGuard::Traits::invalid() {
    return 0;
}

void SingleInstanceGuard::Traits::close(Handle handle) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

} // namespace qv::platform
