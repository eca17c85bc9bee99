#include "kernels/feature_columns.hpp"

#include <string_view>
#include <unordered_set>

namespace ov::kernels {

namespace {

constexpr std::string_view kLevelMark = "___";
constexpr std::string_view kHashing = "hashing_";

// The fragments of `name` split at every "_", less the first and the last, joined with "_"
// again: the text between the first and the last "_" (empty when there is only one).
std::string_view middle_fragments(std::string_view name) {
    const auto first = name.find('_');
    const auto last = name.rfind('_');
    if (first == std::string_view::npos || first == last) return {};
    return name.substr(first + 1, last - first - 1);
}

}  // namespace

std::vector<std::size_t> columns_from_features(std::span<const std::string> columns,
                                               std::span<const std::string> features) {
    std::unordered_set<std::string_view> wanted(features.begin(), features.end());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::string_view name = columns[i];
        std::string_view source = name.substr(0, name.find(kLevelMark));
        if (wanted.contains(source) ||
            (source.starts_with(kHashing) && wanted.contains(middle_fragments(source))))
            out.push_back(i);
    }
    return out;
}

}  // namespace ov::kernels
