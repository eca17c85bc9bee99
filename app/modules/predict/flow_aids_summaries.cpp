// The settings summaries of the training step preview, one per kind of step, chosen by the
// requested step name.
#include "flow_aids_internal.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace flow_aids {

namespace {

// Joins the texts with ", " through Python's str.join, so ["a", "b"] gives "a, b"; any non-text
// item raises TypeError from join.
py::object joined(py::handle names) { return py::str(", ").attr("join")(names); }

// One row per input feature, in the order the step lists them, naming the three columns derived
// from it. For a feature "link" that is "link___scheme, link___port, link___host".
py::list url_summary(py::handle step) {
    py::list out;
    py::object params = step.attr("get_params")();
    // Both lookups go through Python indexing, so a params mapping without "kwargs", or kwargs
    // without "input_features", raises KeyError.
    for (py::handle name : params[py::str("kwargs")][py::str("input_features")]) {
        py::list parts;
        for (const char* part : {"___scheme", "___port", "___host"}) parts.append(py::str(name) + py::str(part));
        py::dict entry;
        entry["Feature"] = name;
        entry["Extracted Features"] = joined(parts);
        out.append(entry);
    }
    return out;
}

// Each text column's configuration with its nested settings merged in, the n-grams as one
// text and an unset accent choice as "None"; the step's own configuration is not changed.
py::list text_summary(py::handle step) {
    py::list out;
    for (py::handle config : step.attr("nlp_configs")) {
        // A shallow copy: popping and reassigning keys below touches only this dict, not the
        // config object the step holds.
        py::dict flat = builtin("dict")(config);
        if (flat.contains("nlpFeatureConfig")) {
            py::object nested = flat.attr("pop")("nlpFeatureConfig");
            // The nested settings are merged after the pop, so a nested key overwrites a top-level
            // key of the same name.
            flat.attr("update")(nested);
        }
        py::list grams;
        // "nGram" has to exist once the merge is done, either at the top level or from the nested
        // settings. Entries [{"name": "unigram"}, {"name": "bigram"}] become "unigram, bigram".
        for (py::handle gram : flat[py::str("nGram")]) grams.append(gram[py::str("name")]);
        flat["nGram"] = joined(grams);
        // A config without "stripAccents" raises KeyError here. Only a None value is replaced; any
        // other value is kept as it is.
        if (py::object(flat[py::str("stripAccents")]).is_none()) flat["stripAccents"] = py::str("None");
        out.append(flat);
    }
    return out;
}

// Lower-cased method keys and their display labels. encoder_label and the zero-variance check in
// encoding_summary compare against these labels.
const std::vector<std::pair<const char*, const char*>> kEncoderLabels = {
    {"binary", "Binary encoder"}, {"onehot", "One-hot encoder"}, {"hashing", "Hashing encoder"},
    {"target", "Target encoder"}, {"leave", "Leave one out encoder"}, {"ordinal", "Ordinal encoder"},
};

// The method key as the encoder reads it: lower-cased when it is a text.
py::object method_key(py::handle method) {
    if (py::isinstance<py::str>(method)) return method.attr("lower")();
    return py::reinterpret_borrow<py::object>(method);
}

// The key is lower-cased first, so "OneHot" gives "One-hot encoder". A key not in the table, or a
// method that is not text, comes back unchanged in its original casing.
py::object encoder_label(py::handle method) {
    py::object key = method_key(method);
    for (const auto& [word, label] : kEncoderLabels)
        if (equal(key, word)) return py::str(label);
    return py::reinterpret_borrow<py::object>(method);
}

// Whether an encoded one-hot or binary column was made from `feature`: its name before the
// first "___" is the feature, or, for a feature whose own name holds "___" (a date part),
// the name is the feature, "___" and one last part.
bool encoded_from(const std::string& encoded, const std::string& feature) {
    const std::string marker = "___";
    // With no "___" in the name, find gives npos and substr takes the whole name. So "age" matches
    // feature "age", and "age___1" matches too.
    if (encoded.substr(0, encoded.find(marker)) == feature) return true;
    if (feature.find(marker) == std::string::npos) return false;
    // rfind at position 0 is a starts-with test. For feature "date___year", the name must begin
    // with "date___year___".
    if (encoded.rfind(feature + marker, 0) != 0) return false;
    // The search starts just past the feature and its marker, at 11 + 3 = 14 for "date___year". So
    // "date___year___a" matches, while "date___year___a___b" does not.
    return encoded.find(marker, feature.size() + marker.size()) == std::string::npos;
}

// One row of the encoding table. `method` holds the raw method until encoding_summary dedupes the
// rows, and the display label after that.
struct EncodedRow {
    py::object encoded, feature, method;  // None for a group without pairs
};

// The (feature, encoded columns) pairs of one encoder group, in order.
std::vector<std::pair<py::object, py::object>> group_pairs(py::handle entry) {
    py::object method = entry[py::str("encoding_method")];
    py::object features = entry[py::str("features")];
    py::object encoded = entry[py::str("encoded_features")];
    py::object key = method_key(method);
    std::vector<std::pair<py::object, py::object>> pairs;
    // A feature with no encoded column of its own is left out, so this group can end up with no
    // pairs at all.
    if (equal(key, "binary") || equal(key, "onehot")) {
        for (py::handle feature : features) {
            py::list mine;
            for (py::handle name : encoded)
                if (encoded_from(pyhost::str(name), pyhost::str(feature))) mine.append(name);
            if (!mine.empty()) pairs.emplace_back(py::reinterpret_borrow<py::object>(feature), joined(mine));
        }
    } else if (equal(key, "hashing") || equal(key, "leave") || equal(key, "target")) {
        // These methods give a single pair: every feature joined against every encoded column
        // joined.
        pairs.emplace_back(joined(features), joined(encoded));
    } else if (equal(key, "ordinal")) {
        // Each feature is paired with its own name as the encoded column. A method not handled by
        // any branch gives no pairs.
        for (py::handle feature : features)
            pairs.emplace_back(py::reinterpret_borrow<py::object>(feature), py::reinterpret_borrow<py::object>(feature));
    }
    return pairs;
}

bool same_encoded(py::handle a, py::handle b) {
    // None is equal only to None, so a None value never reaches equal.
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    return equal(a, b);
}

void encoding_summary(py::handle step, py::handle frame, py::dict& preview) {
    std::vector<EncodedRow> rows;
    for (py::handle entry : py::list(step.attr("mapped_method_feature"))) {
        py::object method = entry[py::str("encoding_method")];
        auto pairs = group_pairs(entry);
        // A group with no pairs still adds one row, with None columns, so its method still appears
        // in the table.
        if (pairs.empty()) rows.push_back({py::none(), py::none(), method});
        for (auto& [feature, encoded] : pairs) rows.push_back({encoded, feature, method});
    }
    // Raises ValueError when there are no groups at all, or when every group is empty.
    if (rows.empty()) raise(PyExc_ValueError, "No objects to concatenate");

    std::vector<EncodedRow> kept;
    for (auto& row : rows) {
        bool seen = false;
        // Rows are deduplicated by their encoded text, and the first one wins. Every None row
        // collapses into the first None row, whatever its method. The label is applied only to the
        // rows that are kept.
        for (auto& earlier : kept) seen = seen || same_encoded(earlier.encoded, row.encoded);
        if (!seen) kept.push_back({row.encoded, row.feature, encoder_label(row.method)});
    }

    bool zero_variance = false;
    // A binary row with no encoded columns means its features produced no binary column.
    for (auto& row : kept) zero_variance = zero_variance || (equal(row.method, "Binary encoder") && row.encoded.is_none());
    if (zero_variance) {
        // Every binary row gets the message, including rows that did have columns. The empty
        // columnList then makes generate_training_pipeline_preview fill in the step's new columns.
        for (auto& row : kept) {
            if (!equal(row.method, "Binary encoder")) continue;
            row.encoded = py::str("Cannot encode features due to 0 variance");
            row.feature = py::str("None");
        }
        preview["columnList"] = py::list();
        preview["data"] = py::list();
    } else {
        py::list columns;
        for (auto& row : kept) {
            // A row without columns adds a None entry, so the column list keeps one slot for that
            // row.
            if (row.encoded.is_none()) {
                columns.append(py::none());
                continue;
            }
            // Splitting on "," and stripping undoes the ", " that joined added.
            for (py::handle fragment : row.encoded.attr("split")(",")) columns.append(fragment.attr("strip")());
        }
        preview["columnList"] = columns;
        preview["data"] = shown_rows(frame, columns);
    }

    py::list method;
    for (auto& row : kept) {
        py::dict record;
        record["Encoded_Features"] = row.encoded;
        record["Feature"] = row.feature;
        record["Encoding_method"] = row.method;
        method.append(record);
    }
    preview["method"] = method;
}

py::dict selection_summary(py::handle info, py::handle frame, py::dict& preview) {
    py::dict summary;
    summary["Feature selection method"] = info[py::str("featureSelectionMethod")];
    summary["Scoring function"] = info[py::str("scoringFunction")];
    summary["Feature percentage"] = info[py::str("featurePercentage")];
    summary["Features to select"] = info[py::str("nFeaturesToSelect")];
    // The whole frame is shown, every column of it.
    preview["columnList"] = py::list(frame.attr("columns"));
    preview["data"] = records(frame);
    return summary;
}

py::object decomposer_label(py::handle value, bool custom) {
    struct Label {
        const char* value;
        const char* plain;
        const char* custom;
    };
    static const Label labels[] = {
        {"pca", "Principal component analysis", "Custom Principal Component Analysis"},
        {"factoranalysis", "Factor Analysis", "Custom Factor Analysis"},
    };
    // A value that cannot be a map key fails the lookup as it would in a map.
    builtin("hash")(value);
    for (const auto& l : labels)
        if (equal(value, l.value)) return py::str(custom ? l.custom : l.plain);
    return py::reinterpret_borrow<py::object>(value);
}

py::dict decomposition_summary(py::handle info) {
    py::object method = info[py::str("decomposition")];
    py::object components = info[py::str("components")];
    // A missing "customFeatureChecked" key counts as unchecked, which picks the plain labels.
    const bool custom = info.contains(py::str("customFeatureChecked")) &&
                        truthy(info[py::str("customFeatureChecked")]);
    py::dict summary;
    summary["Decomposition method"] = decomposer_label(method, custom);
    // The component count goes through the same lookup, and comes back unchanged unless it equals
    // one of the method keys.
    summary["Components"] = decomposer_label(components, custom);
    return summary;
}

}  // namespace

// Dispatches on the step name. An unknown name leaves the preview untouched. Only "level_coding"
// and "column_pick" set columnList and data; for every other step the caller fills them with the
// new columns.
void summarise_step(py::handle name, py::handle step, py::handle frame, py::handle info, py::dict& preview) {
    if (equal(name, "link_parts")) {
        preview["method"] = url_summary(step);
    } else if (equal(name, "word_mining")) {
        preview["method"] = text_summary(step);
    } else if (equal(name, "date_component_generate")) {
        // The date parts reach the preview as new columns; there are no settings to show.
    } else if (equal(name, "level_coding")) {
        encoding_summary(step, frame, preview);
    } else if (equal(name, "trend_removal")) {
        py::dict summary;
        summary["Stationary method"] = sentence_case(step.attr("stationary_method"));
        preview["method"] = summary;
    } else if (equal(name, "column_pick")) {
        preview["method"] = selection_summary(info, frame, preview);
    } else if (equal(name, "feature_decomposition")) {
        preview["method"] = decomposition_summary(info);
    } else if (equal(name, "feature_scaling") || equal(name, "feature_normalization")) {
        py::dict summary;
        // Underscores become spaces and the text is title-cased, so "min_max" gives "Min Max". The
        // method has to be text.
        summary["Method"] = step.attr("method").attr("replace")("_", " ").attr("title")();
        preview["method"] = summary;
    }
}

}  // namespace flow_aids
