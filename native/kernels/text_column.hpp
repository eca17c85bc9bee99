// A column of texts as one character buffer and offsets, as Arrow lays out large_string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ov::kernels {

// Value i is data[offsets[i], offsets[i+1]). The optional validity bitmap (LSB-first,
// starting at bit `bit_offset`) has a set bit for a present value; null `valid_bits` means
// every value is present.
struct TextColumn {
    std::span<const std::int64_t> offsets;  // size() + 1 entries
    const char* data = nullptr;
    const std::uint8_t* valid_bits = nullptr;
    std::int64_t bit_offset = 0;

    std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    bool present(std::size_t i) const {
        if (!valid_bits) return true;
        std::int64_t bit = bit_offset + static_cast<std::int64_t>(i);
        return (valid_bits[bit >> 3] >> (bit & 7)) & 1;
    }
    std::string_view value(std::size_t i) const {
        return {data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
    }
};

}  // namespace ov::kernels
