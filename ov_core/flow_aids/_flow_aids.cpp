// Pipeline editing: finding, removing and re-pointing the steps of (nested) pipelines.
// The package `ov_core.flow_aids` exports these names; they pickle under that path.
#include "pyhost/host_settings.hpp"
#include "pyhost/pyhost.hpp"

#include <deque>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace {

// Assigned as `__module__` of the built class and of the module-level function, so both pickle
// under the package path rather than under the extension's own name.
const char* kPackage = "ov_core.flow_aids";

// One estimator as children() reports it, taken from a (name, estimator) entry or from a
// group-wise step.
struct Named {
    py::object name;  // None for an unnamed inner estimator
    py::object step;
};

// The estimators directly inside `step`: the steps of a pipeline, the members of a feature
// union or column transformer, the template and per-series copies of a group-wise step.
std::vector<Named> children(py::handle step) {
    std::vector<Named> out;
    if (step.is_none()) return out;
    // The first of these attributes that holds a list or tuple decides the result. Its entries are
    // returned, and later keys and the group-wise attributes are not looked at, even when the list
    // is empty: a step with `steps` = [] yields nothing.
    for (const char* key : {"steps", "transformer_list", "transformers"}) {
        py::object items = py::getattr(step, key, py::none());
        // Any other value, including the None default for a missing attribute, moves on to the
        // next key.
        if (!py::isinstance<py::list>(items) && !py::isinstance<py::tuple>(items)) continue;
        for (py::handle item : items) {
            // Entries that are not sequences, or are shorter than two, are skipped. Only the first
            // two items are used, so (name, estimator, columns) triples yield their name and
            // estimator.
            if ((py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item)) && py::len(item) >= 2)
                out.push_back({py::reinterpret_borrow<py::object>(item[py::int_(0)]),
                               py::reinterpret_borrow<py::object>(item[py::int_(1)])});
        }
        return out;
    }
    py::object tmpl = py::getattr(step, "transformer_class", py::none());
    // A class object is not an estimator to descend into, so only an instance is reported, and it
    // is reported without a name.
    if (!tmpl.is_none() && !py::isinstance<py::type>(tmpl)) out.push_back({py::none(), tmpl});
    py::object copies = py::getattr(step, "_transformer_dict", py::none());
    // Per-series copies come in dict order and are all unnamed, so find_named never matches them.
    if (py::isinstance<py::dict>(copies))
        for (auto item : py::reinterpret_borrow<py::dict>(copies))
            out.push_back({py::none(), py::reinterpret_borrow<py::object>(item.second)});
    return out;
}

// Every estimator inside `root` (not `root` itself), shallower ones first and in step order.
std::vector<Named> all_steps(py::handle root) {
    std::vector<Named> out;
    // The queue holds objects still to expand. The root is expanded but is never itself reported.
    std::deque<py::object> queue{py::reinterpret_borrow<py::object>(root)};
    while (!queue.empty()) {
        py::object current = queue.front();
        queue.pop_front();
        // A child is reported when its parent is expanded, so the order is breadth first. A
        // pipeline of [a, u], where u is a union of [b], gives a, u, b.
        for (auto& child : children(current)) {
            out.push_back(child);
            queue.push_back(child.step);
        }
    }
    return out;
}

py::object find_named(py::handle pipeline, py::handle name) {
    // The first match in all_steps order wins, so a shallow step beats a deeper one of the same
    // name. Names are compared with Python ==, and unnamed entries are skipped.
    for (auto& s : all_steps(pipeline))
        if (!s.name.is_none() && s.name.equal(name)) return s.step;
    return py::none();
}

py::object path_module() { return import("os.path"); }

// `folder` joined with the file name of `path`.
py::object rehome(py::handle folder, py::handle path) {
    // With POSIX paths, folder "/data/nb" and path "/old/run/a.ipynb" give "/data/nb/a.ipynb":
    // only the last component of `path` is kept.
    py::object os_path = path_module();
    return os_path.attr("join")(folder, os_path.attr("basename")(path));
}

void define_pipeline_helpers(const Module& mod) {
    ClassBuilder cls(mod, "PipelineHelpers", {},
                     "Edits the pipeline set as `pipeline`; each operation returns the pipeline "
                     "(the same object, changed in place) or what it found.");
    cls.def("__init__", {arg("self"), arg("pipeline", py::none())}, [](Call& c) -> py::object {
        // The pipeline is stored as given. Every method reads the attribute at call time, so
        // reassigning it between calls retargets them.
        c.self().attr("pipeline") = c["pipeline"];
        return py::none();
    });
    cls.def("remove_transformers", {arg("self"), arg("step_name")}, [](Call& c) -> py::object {
        py::object pipeline = c.self().attr("pipeline");
        py::object steps = py::getattr(pipeline, "steps", py::none());
        // Only the top level is edited. An object without a list or tuple `steps` comes back
        // untouched.
        if (!py::isinstance<py::list>(steps) && !py::isinstance<py::tuple>(steps)) return pipeline;
        py::list kept;
        bool removed = false;
        for (py::handle item : steps) {
            // Every entry whose first item equals `step_name` is dropped, not just the first one.
            if (py::len(item) >= 1 && py::object(item[py::int_(0)]).equal(c["step_name"])) {
                removed = true;
                continue;
            }
            kept.append(item);
        }
        // `steps` is replaced only when something was dropped. A tuple of steps therefore becomes
        // a list only in that case.
        if (removed) pipeline.attr("steps") = kept;
        return pipeline;
    }, "Drops the top-level steps named `step_name`; the pipeline is returned in any case.");
    cls.def("update_notebook_paths", {arg("self"), arg("notebook_dir", py::none())}, [](Call& c) -> py::object {
        py::object pipeline = c.self().attr("pipeline");
        py::object folder = c["notebook_dir"];
        // With no folder there is nothing to re-point, and the pipeline comes back unchanged.
        if (folder.is_none()) return pipeline;
        for (auto& s : all_steps(pipeline)) {
            py::object config = py::getattr(s.step, "task_config", py::none());
            // Only steps whose `task_config` is a dict holding `notebook_path` qualify. Inside
            // such a dict, `output_notebook_path` is also re-pointed when it is a string. The dict
            // is edited in place, so the step sees the change.
            if (!py::isinstance<py::dict>(config) || !config.contains("notebook_path")) continue;
            for (const char* key : {"notebook_path", "output_notebook_path"})
                if (config.contains(key) && py::isinstance<py::str>(config[key]))
                    config[key] = rehome(folder, config[key]);
        }
        return pipeline;
    }, "Points the notebook steps (at any depth) at the files of the same names in `notebook_dir`.");
    cls.def("update_nlp_model_paths", {arg("self")}, [](Call& c) -> py::object {
        py::object pipeline = c.self().attr("pipeline");
        py::object folder;
        for (auto& s : all_steps(pipeline)) {
            // Text steps are recognised by the module of their class. A class without `__module__`
            // yields "" and is skipped.
            std::string module = str(py::getattr(py::type::of(s.step), "__module__", py::str("")));
            if (module.rfind("ov_core.information_extraction.", 0) != 0) continue;
            py::object path = py::getattr(s.step, "model_path", py::none());
            if (!py::isinstance<py::str>(path)) continue;
            // `folder` starts as a null handle. The folder is fetched once, and only when some
            // step qualifies, so a pipeline without text steps never asks the host for it.
            if (!folder) folder = text_model_folder();
            s.step.attr("model_path") = rehome(folder, path);
        }
        return pipeline;
    }, "Points the model files of the text steps (at any depth) at the host's text-model folder.");
    cls.def("get_earliest_schema", {arg("self")}, [mod](Call& c) -> py::object {
        py::object pd = mod("pd");
        py::object pipeline = c.self().attr("pipeline");
        py::list wanted;
        for (const char* k : {"colName", "dataType", "mean", "median"}) wanted.append(k);
        // Depth first, in step order: the first recorded input schema is the earliest.
        std::vector<py::object> stack{pipeline};
        // Unlike all_steps, the root itself is checked first.
        while (!stack.empty()) {
            py::object step = stack.back();
            stack.pop_back();
            py::object schema = py::getattr(step, "input_schema", py::none());
            // Only a non-empty DataFrame with a colName column counts. A step without one is
            // descended into instead.
            if (py::isinstance(schema, pd.attr("DataFrame")) && py::len(schema) > 0 &&
                schema.attr("columns").contains("colName")) {
                // Working on a copy leaves the step's own `input_schema` unchanged while missing
                // columns are added.
                py::object table = schema.attr("copy")();
                for (const char* k : {"dataType", "mean", "median"})
                    if (!table.attr("columns").contains(k)) table[k] = mod("np").attr("nan");
                return table[wanted].attr("reset_index")(py::arg("drop") = true);
            }
            auto inner = children(step);
            // Children are pushed in reverse so the first is popped first. For steps [a, b], b is
            // pushed before a, so a and its whole subtree are examined before b.
            for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back(it->step);
        }
        py::dict empty;
        // When no step qualifies, the result is a frame with the four columns and no rows.
        for (py::handle k : wanted) empty[k] = py::list();
        return pd.attr("DataFrame")(empty);
    }, "The schema (colName, dataType, mean, median) that the first step recording one was "
       "fitted on; an empty table when no step records one.");
    cls.def("get_named_transformer", {arg("self"), arg("step_name")}, [](Call& c) -> py::object {
        return find_named(c.self().attr("pipeline"), c["step_name"]);
    }, "The step named `step_name` at any depth (shallowest first), or None.");
    py::object built = cls.build();
    built.attr("__module__") = kPackage;
}

}  // namespace

PYBIND11_MODULE(_flow_aids, m) {
    init(m);
    Module mod(m);
    // Registered on `mod` and read back through mod("np") and mod("pd") when get_earliest_schema
    // runs.
    mod.import("np", "numpy");
    mod.import("pd", "pandas");
    define_pipeline_helpers(mod);
    py::object f = mod.def("get_named_transformer_recursively",
                           {arg("pipeline"), arg("transformer_name")}, [](Call& c) -> py::object {
        return find_named(c["pipeline"], c["transformer_name"]);
    }, "The step named `transformer_name` at any depth of `pipeline` (shallowest first), or None; "
       "the pipeline is not changed.");
    f.attr("__module__") = kPackage;
}
