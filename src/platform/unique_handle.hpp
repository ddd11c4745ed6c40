#pragma once

#include <utility>

namespace qv::platform {

// A system handle owned by one object: closed once, when the owner is destroyed or reset, and
// passed on by moving, never copied (a copy would close it twice). `Traits` names the handle
// type, its invalid value and how it is closed:
//   struct Traits { using Handle = ...; static Handle invalid(); static void close(Handle); };
template <class Traits>
class UniqueHandle {
public:
    using Handle = typename Traits::Handle;

    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : m_handle(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Handle get() const { return m_handle; }
    bool valid() const { return m_handle != Traits::invalid(); }
    // Gives the handle up without closing it.
    Handle release() { return std::exchange(m_handle, Traits::invalid()); }
    // Closes the handle held (if any) and holds `handle` instead.
    void reset(Handle handle = Traits::invalid()) {
        Handle old = std::exchange(m_handle, handle);
        if (old != Traits::invalid())
            Traits::close(old);
    }

private:
    Handle m_handle = Traits::invalid();
};

} // namespace qv::platform
