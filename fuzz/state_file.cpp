// The state file: whatever is read back writes as the same id.
#include "fuzz_input.hpp"
#include "protocol/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = qv::protocol::parse_state(qv::fuzz::text(data, size));
    if (state) {
        auto again = qv::protocol::parse_state(qv::protocol::state_file_text(*state));
        if (!again || again->last_applied_patch_id != state->last_applied_patch_id)
            __builtin_trap();
    }
    return 0;
}
