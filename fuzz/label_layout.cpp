// The window's label on outside text (a failure quotes servers and files): laid out within its
// box, whatever the text.
#include "frontend/view.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::frontend;
    // A font of fixed advance, as wide as a wide glyph: the most lines a text can need.
    MeasureText measure = [](std::string_view text, float font_size) {
        return static_cast<float>(text.size()) * font_size * 0.6f;
    };
    View view = compute_view({.phase = {TaskPhase::Kind::Failed, std::string(qv::fuzz::text(data, size))}});
    if (view.label.size() > k_max_label_bytes + 3)
        __builtin_trap();
    LabelLayout layout = layout_label(view.label, measure);
    for (const LabelLine& line : layout.lines) {
        if (measure(line.text, layout.font_size) > k_label_box.width + 0.01f)
            __builtin_trap();
    }
    return 0;
}
