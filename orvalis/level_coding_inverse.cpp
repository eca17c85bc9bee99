// Decoding one-hot, binary and ordinal groups back into their source columns.
#include "level_coding_internal.hpp"

#include <string>

namespace level_coding {

using namespace pybind11::literals;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The encoder's output columns for each of its source columns, when the fitted encoder
// tells them (the one-hot and binary encoders keep a `mapping` list of {col, mapping frame}).
py::dict encoder_outputs(py::handle groups, py::handle method) {
    py::dict outputs;
    if (!groups.attr("__contains__")(method).cast<bool>()) return outputs;
    py::object encoder = groups[method]["encoder_object"];
    py::object mapping = py::getattr(encoder, "mapping", py::none());
    if (!py::isinstance<py::list>(mapping)) return outputs;
    for (py::handle item : mapping) {
        if (!py::isinstance<py::dict>(item)) continue;
        py::object frame = item.attr("get")("mapping");
        if (!py::hasattr(frame, "columns")) continue;
        outputs[item["col"]] = py::set(frame.attr("columns"));
    }
    return outputs;
}

}  // namespace

py::object inverse_transform(const Module& mod, Call& c) {
    py::object self = c["self"];
    py::object X = c["X"];
    pyhost::require_unique_columns("CategoricalEncoderTransformer", X);
    py::list unavailable;
    self.attr("inverse_unavailable") = unavailable;
    py::object result = X.attr("copy")();

    // One entry per method key, a later one taking the earlier one's place.
    py::dict entries;
    for (py::handle entry : self.attr("mapped_method_feature"))
        entries[entry["encoding_method"]] = entry;

    py::object groups = self.attr("categorical_encoder_object");
    py::object pd = mod("pd");
    for (auto item : entries) {
        py::object method = py::reinterpret_borrow<py::object>(item.first);
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        py::list features = entry["features"];
        py::list encoded = entry["encoded_features"];
        const bool ordinal = is_text(method, "ordinal");
        if (!ordinal && !is_text(method, "onehot") && !is_text(method, "binary")) {
            unavailable.attr("extend")(features);
            continue;
        }

        // The encoder's own names of the encoded columns.
        py::dict own_name;
        for (py::handle name : encoded)
            own_name[name] = py::str(replace_all(pyhost::str(name), "___", "_"));

        // The encoded columns of each source column: those the fitted encoder made from it
        // or, where it does not tell, those whose name before the first "___" is the source.
        py::dict outputs = encoder_outputs(groups, method);
        py::list sources;
        for (py::handle feature : features) {
            py::list mine;
            const bool told = outputs.contains(feature);
            const std::string source = pyhost::str(feature);
            for (py::handle name : encoded) {
                bool belongs;
                if (told) {
                    belongs = outputs[feature].attr("__contains__")(own_name[name]).cast<bool>();
                } else {
                    const std::string text = pyhost::str(name);
                    belongs = text.substr(0, text.find("___")) == source;
                }
                if (belongs) mine.append(name);
            }
            sources.append(py::make_tuple(feature, mine));
        }

        // Repair the caller's frame: missing encoded columns are added, the first missing
        // one of a source marking the rows in which none of its present columns is set.
        for (py::handle source : sources) {
            py::list present;
            py::object fallback = py::none();
            for (py::handle name : source[py::int_(1)]) {
                if (X.attr("columns").attr("__contains__")(name).cast<bool>()) {
                    present.append(name);
                } else if (fallback.is_none()) {
                    fallback = py::reinterpret_borrow<py::object>(name);
                } else {
                    X[name] = 0;
                }
            }
            if (!fallback.is_none()) {
                X[fallback] = 0;
                py::object unset = X[present].attr("sum")("axis"_a = 1).attr("eq")(0);
                X.attr("loc")[py::make_tuple(unset, fallback)] = 1;
            }
        }

        py::object group = X[encoded].attr("copy")();
        group = group.attr("rename")("columns"_a = own_name);
        py::object encoder = groups[method]["encoder_object"];
        if (ordinal) {
            py::object ordinal_mapping = self.attr("ordinal_mapping");
            for (py::handle mapping_entry : ordinal_mapping) {
                py::object column = mapping_entry["col"];
                // Entries for columns outside the ordinal group are not this group's.
                if (!features.attr("__contains__")(column).cast<bool>()) continue;
                py::dict levels;
                for (auto pair : mapping_entry["mapping"].attr("items")()) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                    levels[kv[1]] = kv[0];
                }
                group[column] = group[column].attr("map")(levels);
            }
        } else {
            group = encoder.attr("inverse_transform")(group.attr("copy")());
        }

        py::list drop;
        for (py::handle name : encoded)
            if (result.attr("columns").attr("__contains__")(name).cast<bool>()) drop.append(name);
        result = pd.attr("concat")(
            py::make_tuple(result.attr("drop")("columns"_a = drop), group), "axis"_a = 1);
    }
    return result.attr("sort_index")("axis"_a = 1).attr("copy")();
}

}  // namespace level_coding
