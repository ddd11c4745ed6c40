#pragma once
// The WHATWG index-euc-kr, generated into euc_kr_table.cpp by scripts/generate-euc-kr-table.js.

#include <cstddef>
#include <cstdint>

namespace qv::euc_kr {

struct CodePointPointer {
    std::uint16_t code_point;
    std::uint16_t pointer;
};

extern const CodePointPointer k_encode[]; // sorted by code point, first pointer of each
extern const std::size_t k_encode_size;
extern const std::uint16_t k_decode[]; // by pointer; 0 = unmapped
extern const std::size_t k_decode_size;

} // namespace qv::euc_kr
