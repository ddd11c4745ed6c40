#pragma once

#include <functional>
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
        assign(std::move(value));
    }

    // Assigns only when the lock is free at once; returns whether it did.
    bool try_set(T value) {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        assign(std::move(value));
        return true;
    }

    // Calls `observer` with every value assigned from now on, under the lock (it must not touch
    // this value again). Lets an observer see every step, not just samples.
    void observe(std::function<void(const T&)> observer) {
        std::lock_guard lock(m_mutex);
        m_observer = std::move(observer);
    }

    // Runs `action` on the value with the lock held for the whole call.
    template <class Action>
    decltype(auto) with(Action&& action) {
        std::lock_guard lock(m_mutex);
        return std::forward<Action>(action)(m_value);
    }

private:
    void assign(T value) {
        m_value = std::move(value);
        if (m_observer)
            m_observer(m_value);
    }

    mutable std::mutex m_mutex;
    T m_value;
    std::function<void(const T&)> m_observer;
};

template <class T>
using SharedPtr = std::shared_ptr<Shared<T>>;

template <class T>
SharedPtr<T> make_shared_value(T value = T{}) {
    return std::make_shared<Shared<T>>(std::move(value));
}

} // namespace qv
