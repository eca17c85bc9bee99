// URL parts: splits URL columns into scheme, port and host label columns.
#include "pyhost/pyhost.hpp"
#include "pyhost/column_checks.hpp"

#include "kernels/text_parts.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kUnavailable = "unavailable";

// One part of a parsed URL; a part that cannot be read is "unavailable".
py::object read_part(py::handle url, const char* part) {
    return guard([&]() -> py::object { return url.attr(part); },
                 [](const Failure&) -> py::object { return py::str(kUnavailable); });
}

struct Parts {
    py::list schemes, ports;
    std::vector<std::optional<std::string>> hosts;  // text hosts; no value otherwise
    bool every_port_int = true;
};

// Parses every value of one URL column. A missing or non-text value cannot be parsed, so
// all three of its parts are unavailable; a text the parser rejects raises its error.
Parts parse_column(const Module& mod, py::handle column) {
    py::object url_type = mod("URL");
    py::list values = column.attr("tolist")();
    Parts parts;
    parts.hosts.reserve(values.size());
    for (py::handle value : values) {
        py::object scheme, port, host;
        if (py::isinstance<py::str>(value)) {
            py::object url = url_type(value);
            scheme = read_part(url, "scheme");
            port = read_part(url, "port");
            host = read_part(url, "host");
        } else {
            scheme = port = host = py::str(kUnavailable);
        }
        parts.schemes.append(scheme);
        parts.ports.append(port);
        if (!py::isinstance<py::int_>(port) || py::isinstance<py::bool_>(port))
            parts.every_port_int = false;
        if (py::isinstance<py::str>(host))
            parts.hosts.emplace_back(host.cast<std::string>());
        else
            parts.hosts.emplace_back(std::nullopt);
    }
    return parts;
}

// A new frame holding X's columns in which every missing value reads "unavailable". Only
// the columns with gaps are filled, one by one: pandas refuses the fill word for a column
// of durations even when it has no gap, which made the whole step fail. A column whose type
// cannot take the word is made able to first: a categorical column gains "unavailable" as a
// category; durations and pandas' own nullable numbers and truth values are held as
// objects, as pandas does by itself for float and date columns. X keeps its columns as
// they are.
py::object filled_copy(const Module& mod, py::object X) {
    py::object pd = mod("pd");
    py::object categorical = pd.attr("CategoricalDtype");
    py::object is_extension = pd.attr("api").attr("types").attr("is_extension_array_dtype");
    py::object frame = X.attr("copy")();
    py::object iloc = X.attr("iloc");
    py::list dtypes = X.attr("dtypes").attr("tolist")();
    for (std::size_t i = 0; i < dtypes.size(); ++i) {
        py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        if (!column.attr("hasnans").cast<bool>()) continue;
        py::object dtype = dtypes[i];
        std::string kind = dtype.attr("kind").cast<std::string>();
        if (py::isinstance(dtype, categorical)) {
            if (!dtype.attr("categories").attr("__contains__")(kUnavailable).cast<bool>())
                column = column.attr("cat").attr("add_categories")(py::make_tuple(kUnavailable));
        } else if (kind == "m" ||
                   (is_extension(dtype).cast<bool>() && kind.find_first_of("iufbmM") != std::string::npos)) {
            column = column.attr("astype")("object");
        }
        frame.attr("isetitem")(i, column.attr("fillna")(py::str(kUnavailable)));
    }
    return frame;
}

py::object url_extraction(const Module& mod, py::object X, py::object input_features) {
    py::object np = mod("np");
    py::list features(input_features);
    require_unique_columns("URLExtraction", X, features);
    for (py::handle label : features) {
        py::object column = column_of("URLExtraction", X, label, "input_features");
        Parts parts = parse_column(mod, column);

        std::vector<std::optional<std::string>> labels;
        {
            py::gil_scoped_release release;
            labels = ov::kernels::second_labels_from_end(parts.hosts);
        }
        py::list host_labels;
        for (const auto& l : labels) {
            if (l) host_labels.append(py::str(*l));
            else host_labels.append(py::none());
        }

        py::dict object_dtype;
        object_dtype["dtype"] = py::str("object");
        // Ports stay whole numbers: a column that also holds gaps or words is kept as
        // objects rather than turned into floats.
        py::object ports = parts.every_port_int ? py::object(parts.ports)
                                                : np.attr("array")(parts.ports, **object_dtype);
        py::object label_obj = py::reinterpret_borrow<py::object>(label);
        X.attr("__setitem__")(label_obj + py::str("___scheme"),
                              np.attr("array")(parts.schemes, **object_dtype));
        X.attr("__setitem__")(label_obj + py::str("___port"), ports);
        X.attr("__setitem__")(label_obj + py::str("___host"),
                              np.attr("array")(host_labels, **object_dtype));
    }

    py::object result = filled_copy(mod, X);
    py::dict drop;
    drop["columns"] = features;
    drop["inplace"] = true;
    result.attr("drop")(**drop);
    return result;
}

void define_url_extraction(const Module& mod) {
    mod.def("URLExtraction", {arg("X"), arg("input_features")},
            [mod](Call& c) -> py::object { return url_extraction(mod, c["X"], c["input_features"]); },
            "Adds the scheme, port and host label of every URL column to `X` as the columns\n"
            "<column>___scheme, <column>___port and <column>___host, and returns a new frame\n"
            "without the URL columns in which every missing value reads \"unavailable\".");
}

}  // namespace

PYBIND11_MODULE(link_parts, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    mod.import_from("URL", "yarl", "URL");
    define_url_extraction(mod);
}
