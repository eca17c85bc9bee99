// Small helpers of the retraining module: ids, folder names, the overwrite switch.
#include "refit_runner_internal.hpp"
#include "pyhost/quoting.hpp"

#include "pyhost/doc_store.hpp"

namespace refit_runner {

using namespace pyhost;

// Checks the value and returns the same object viewed as a text, with no conversion.
py::str text_id(py::handle value, const char* what) {
    doc_store::require_text_id(value, what);
    return py::reinterpret_borrow<py::str>(value);
}

// Rejects "", ".", "..", and any name with a slash, a backslash or a NUL, so the name joined under
// "models" stays one level deep. For example, "a/b" and ".." fail, while "..x" passes.
py::str single_component(py::handle name, const char* what) {
    py::str text = text_id(name, what);  // "The <what> must be a text ..."
    const std::string s = text.cast<std::string>();
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
        s.find('\\') != std::string::npos || s.find('\0') != std::string::npos)
        raise(builtin("ValueError"), "The " + std::string(what) + " is not a single folder name: " +
                                         pyhost::quote_repr(name) + ".");
    return text;
}

// Texts are compared after strip and lower: " True " gives true, and "yes" raises ValueError. Any
// other value goes by its truth value, so 0 and None give false.
bool wants_overwrite(py::handle value) {
    if (py::isinstance<py::str>(value)) {
        const std::string word = py::str(value.attr("strip")().attr("lower")()).cast<std::string>();
        if (word == "true") return true;
        if (word == "false") return false;
        raise(builtin("ValueError"), "overwriteModel must be true or false, not " + pyhost::quote_repr(value));
    }
    return truthy(value);
}

py::dict by_id(py::handle id) {
    py::dict filter;
    filter["_id"] = id;
    return filter;
}

// Takes at most one item from the cursor; None when it is empty.
py::object first_document(py::handle cursor) {
    for (auto document : cursor) return py::reinterpret_borrow<py::object>(document);
    return py::none();
}

bool equals(py::handle a, py::handle b) { return a.equal(b); }

// createdAt is compared through str() on both sides, so a stored value matches when its text form
// equals the note's.
bool record_of_run(py::handle record, py::handle model_name, py::handle created_at) {
    if (record.is_none() || !py::isinstance<py::dict>(record)) return false;
    py::dict stored = py::reinterpret_borrow<py::dict>(record);
    return stored.contains("modelName") && stored.contains("createdAt") &&
           equals(stored[py::str("modelName")], model_name) &&
           py::str(stored[py::str("createdAt")]).equal(py::str(created_at));
}

// Built from the working directory at the time of the call, not at load.
py::object models_folder(const Module& mod, py::handle name) {
    py::object path = mod("os").attr("path");
    return path.attr("join")(mod("os").attr("getcwd")(), "models", name);
}

}  // namespace refit_runner
