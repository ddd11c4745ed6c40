#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qv {

// A value behind its own mutex, shared between a front end and its background work.
// Each access takes the lock for one copy or one assignment; `try_set` never waits.
template <class T>
class Shared {
public:
    explicit Shared(T value = T{}) : m_value(std::move(value)) {}

    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

    // Assigns only when the lock is free at once; returns whether it did.
    bool try_set(T value) {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        m_value = std::move(value);
        return true;
    }

    // Runs `action` on the value with the lock held for the whole call.
    template <class Action>
    decltype(auto) with(Action&& action) {
        std::lock_guard lock(m_mutex);
        return std::forward<Action>(action)(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

template <class T>
using SharedPtr = std::shared_ptr<Shared<T>>;

template <class T>
SharedPtr<T> make_shared_value(T value = T{}) {
    return std::make_shared<Shared<T>>(std::move(value));
}

} // namespace qv
