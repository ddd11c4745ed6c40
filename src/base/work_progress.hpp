#pragma once

#include <cstdint>
#include <functional>

namespace qv {

// Told, from the thread doing a long piece of work, how far it has come: `done` of `total`
// bytes. Empty when no one is watching.
using WorkProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

} // namespace qv
