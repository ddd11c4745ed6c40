#pragma once

#include <string>

namespace qv {

// The coarse phase of the update sequence, shared by the front end and the steps it runs.
struct TaskPhase {
    enum class Kind { Idle, Checking, Updating, Verifying, Ready, Failed };

    Kind kind = Kind::Idle;
    std::string failure; // the error text, for Failed

    static TaskPhase failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    bool is_final() const { return kind == Kind::Ready || kind == Kind::Failed; }
    friend bool operator==(const TaskPhase&, const TaskPhase&) = default;
};

} // namespace qv
