// Builds text columns in the kernels' offsets/data layout for tests, with optional missing
// entries (a validity bitmap only when something is missing, as Arrow gives it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/text_column.hpp"

namespace ov::testing {

struct Texts {
    std::string data;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::uint8_t> bits;
    bool any_missing = false;
    std::size_t n = 0;

    Texts& add(const std::string& v, bool present = true) {
        data += v;
        offsets.push_back(static_cast<std::int64_t>(data.size()));
        if (bits.size() * 8 <= n) bits.push_back(0);
        if (present) bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
        any_missing |= !present;
        ++n;
        return *this;
    }
    ov::kernels::TextColumn view() const {
        ov::kernels::TextColumn c;
        c.offsets = offsets;
        c.data = data.data();
        c.valid_bits = any_missing ? bits.data() : nullptr;
        return c;
    }
};

}  // namespace ov::testing
