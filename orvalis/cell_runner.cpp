// The notebook step: a user's notebook run as a pipeline step. Each transform formats the
// step's input columns, hands them to the notebook as one pickled frame per notebook
// parameter, runs the notebook with papermill and returns the frame the notebook recorded
// as its scrap "output_df" (read with scrapbook), formatted. The run's data files are removed
// afterwards, also when the run fails; the executed copy of the notebook is removed after a
// successful run and stays after a failed one, as papermill's record of the failure.
#include "pyhost/estimators.hpp"
#include "pyhost/column_checks.hpp"
#include "pyhost/quoting.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost;

namespace {

const char* const kTask = "execute_notebook";

// papermill and scrapbook are loaded on first use (loading them takes a second, and a
// pipeline that drops this step never needs them); once loaded they stay in the module's
// globals, where callers may also put their own.
py::object library(const Module& mod, const char* alias, const char* name) {
    if (mod.has(alias)) return mod(alias);
    return mod.import(alias, name);
}

py::object new_schema(const Module& mod, py::handle self) { return mod("DataFrameSchema")(self.attr("logger")); }

py::list keys(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(n);
    return out;
}

// A parameter name becomes part of a data file's name beside the notebook: it must not lead
// out of that folder.
void check_param_name(const Module& mod, py::handle name) {
    if (!py::isinstance<py::str>(name)) return;  // fails later, when its file name is built
    py::str text = py::reinterpret_borrow<py::str>(name);
    bool leaves = text.contains(py::str("..")) || text.contains(mod("os").attr("sep"));
    py::object alt = mod("os").attr("altsep");
    if (!alt.is_none() && text.contains(alt)) leaves = true;
    if (leaves)
        raise(PyExc_ValueError, "NotebookExecutor: the param_name " + pyhost::quote_repr(name) +
                                    " would place its data file outside the notebook's folder");
}

// The executed copy is deleted after a successful run, so it must never be the notebook itself.
void check_output_path(const Module& mod, py::handle notebook, py::handle executed) {
    py::object realpath = mod("os").attr("path").attr("realpath");
    if (realpath(notebook).equal(realpath(executed)))
        raise(PyExc_ValueError, "NotebookExecutor: the executed notebook " + pyhost::quote_repr(executed, pyhost::kQuoteLimit) +
                                    " would replace the notebook itself");
}

void remove_file(const Module& mod, py::handle path) {
    py::object os = mod("os");
    if (os.attr("path").attr("exists")(path).cast<bool>()) os.attr("remove")(path);
}

// Removes files while a failure is on its way to the caller; a file that cannot be removed
// does not hide that failure.
void remove_quietly(const Module& mod, const std::vector<py::object>& paths) {
    for (const auto& p : paths)
        guard([&]() -> py::object { remove_file(mod, p); return py::none(); },
              [](const Failure&) -> py::object { return py::none(); });
}

struct Group {
    py::object name;
    py::dict columns;  // colName -> originalColName
};

py::object transform(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    py::object input_schema = self.attr("input_schema");
    require_unique_columns("NotebookExecutor", X, input_schema.attr("__getitem__")("colName").attr("tolist")());

    // 1. The notebook's parameters: the fixed three, then one per param_name.
    py::dict parameters;
    parameters["task"] = kTask;
    parameters["uid"] = self.attr("user_id");
    parameters["pid"] = self.attr("project_id");
    for (py::handle name : input_schema.attr("__getitem__")("param_name").attr("unique")()) {
        check_param_name(mod, name);
        parameters[name] = py::none();
    }
    py::object task_config = self.attr("task_config");
    py::object notebook = task_config[py::str("notebook_path")];
    py::object executed = task_config[py::str("output_notebook_path")];
    check_output_path(mod, notebook, executed);

    // 2. Format each parameter's columns in X (parameters in ascending order).
    std::vector<Group> groups;
    for (py::handle item : input_schema.attr("groupby")("param_name")) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object rows = pair[1].attr("copy")();
        rows.attr("__setitem__")("memType", rows.attr("__getitem__")("dataType").attr("copy")());
        py::object names = rows.attr("__getitem__")("colName").attr("tolist")();
        require_columns("NotebookExecutor", X, names, "colName");
        py::object data = X.attr("__getitem__")(names).attr("copy")();
        py::object table = rows.attr("__getitem__")(keys({"colName", "dataType", "memType"})).attr("copy")();
        py::tuple formatted_pair = new_schema(mod, self).attr("format_data_by_schema")(data, table);
        py::object formatted = formatted_pair[0];
        py::object iloc = formatted.attr("iloc");
        py::ssize_t i = 0;
        for (py::handle column : formatted.attr("columns"))
            X.attr("__setitem__")(column, iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i++)]);
        Group g;
        g.name = pair[0];
        py::list originals = rows.attr("__getitem__")("originalColName").attr("tolist")();
        py::list sources(names);
        for (size_t k = 0; k < sources.size(); ++k) g.columns[sources[k]] = originals[k];
        groups.push_back(std::move(g));
    }

    // 3-5. Write the data files, run the notebook, remove the data files.
    py::object cut = notebook.attr("find")(".ipynb");
    py::object stem = cut.cast<py::ssize_t>() >= 0 ? notebook[py::slice(py::int_(0), cut, py::none())] : notebook;
    std::vector<py::object> written;
    try {
        for (const Group& g : groups) {
            py::object clock = mod("time").attr("time")();
            py::object path = stem + py::str("_") + g.name + py::str("_") + py::repr(clock) + py::str(".pkl");
            py::dict rename;
            rename["columns"] = g.columns;
            rename["inplace"] = true;
            X.attr("rename")(**rename);
            written.push_back(path);
            X.attr("__getitem__")(py::list(g.columns.attr("values")())).attr("to_pickle")(path);
            parameters[g.name] = path;
        }
        library(mod, "pm", "papermill").attr("execute_notebook")(notebook, executed,
                                                                 py::arg("parameters") = parameters);
    } catch (...) {
        remove_quietly(mod, written);
        throw;
    }
    for (const auto& path : written) remove_file(mod, path);

    // 6-7. Read the scrap, remove the executed notebook.
    py::object book = library(mod, "sb", "scrapbook").attr("read_notebook")(executed);
    py::object result = book.attr("scraps").attr("data_dict")[py::str("output_df")];
    remove_file(mod, executed);

    // 8-9. Format the notebook's frame and record its schema.
    py::list columns = result.attr("columns").attr("tolist")();
    py::tuple formatted = new_schema(mod, self).attr("get_formatted_data_and_schema")(result);
    py::object schema = formatted[0];
    schema.attr("__setitem__")("originalColName", columns);
    self.attr("output_schema") = schema;
    return formatted[1];
}

// The schema of the formatted input columns, per parameter (a frame) or per frame (a list
// of frames), into `output_schema`. Nothing of the system calls it; it returns None.
py::object schema_of_inputs(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    if (X.is_none()) return py::none();
    py::object pd = mod("pd");
    py::object input_schema = self.attr("input_schema");
    py::list parts;
    py::object current = self.attr("output_schema");
    if (py::isinstance<py::list>(current))
        for (py::handle part : current) parts.append(part);
    auto format = [&](py::object frame, py::object rows, py::object merge_with) {
        rows.attr("__setitem__")("memType", rows.attr("__getitem__")("dataType").attr("copy")());
        py::object table = rows.attr("__getitem__")(keys({"colName", "dataType", "memType"})).attr("copy")();
        py::tuple pair = new_schema(mod, self).attr("format_data_by_schema")(frame, table);
        py::object with = merge_with.is_none() ? rows : rows.attr("__getitem__")(merge_with);
        parts.append(pair[1].attr("merge")(with, py::arg("on") = keys({"colName", "dataType"}),
                                           py::arg("how") = "inner"));
    };
    if (py::isinstance(X, pd.attr("DataFrame"))) {
        for (py::handle item : input_schema.attr("groupby")("param_name")) {
            py::object rows = py::reinterpret_borrow<py::tuple>(item)[1].attr("copy")();
            py::object names = rows.attr("__getitem__")("colName").attr("tolist")();
            format(X.attr("__getitem__")(names).attr("copy")(), rows, keys({"colName", "dataType"}));
        }
    } else {
        for (py::handle frame : X) {
            py::object mask = input_schema.attr("__getitem__")("colName").attr("isin")(
                frame.attr("columns").attr("tolist")());
            py::object rows = input_schema.attr("__getitem__")(mask).attr("copy")();
            format(frame.attr("copy")(), rows, py::none());
        }
    }
    if (py::len(parts) > 0) self.attr("output_schema") = pd.attr("concat")(parts);
    return py::none();
}

// `task_config`: the notebook, and the executed copy's name joined onto the notebook's folder.
py::dict notebook_locations(const Module& mod, py::handle notebook, py::handle output_name) {
    py::object path = mod("os").attr("path");
    py::object folder = py::tuple(path.attr("split")(notebook))[0];
    py::dict task_config;
    task_config["notebook_path"] = notebook;
    task_config["output_notebook_path"] = path.attr("join")(folder, output_name);
    return task_config;
}

// `init`: whether the task registers the notebook.
py::bool_ registers(py::handle task) {
    return py::bool_(py::isinstance<py::str>(task) && task.cast<std::string>() == "register_notebook");
}

void define_notebook_executor(const Module& mod) {
    ClassBuilder cls(mod, "NotebookExecutor", transformer_bases(),
                     "Runs a notebook as a pipeline step.\n\n"
                     "`transform` formats the columns that `input_schema` lists (param_name, colName,\n"
                     "dataType, originalColName), writes one pickled frame per param_name beside the\n"
                     "notebook, runs the notebook with papermill with the parameters task, uid, pid and\n"
                     "one data-file path per param_name, and returns the frame the notebook recorded as\n"
                     "the scrap \"output_df\", formatted; its schema goes to `output_schema`. The data\n"
                     "files are removed after every run, failed or not; the executed copy of the\n"
                     "notebook after a successful run.");
    cls.def("__init__",
            {arg("self"), arg("logger"), arg("input_schema"), arg("file_path"), arg("notebook_file_path"),
             arg("output_notebook_file_path"), arg("task"), arg("user_id"), arg("project_id"),
             arg("init_file_path", py::none())},
            [mod](Call& c) -> py::object {
                py::object self = c.self();
                py::object task = c["task"];
                self.attr("logger") = c["logger"];
                self.attr("task_config") = notebook_locations(mod, c["notebook_file_path"],
                                                              c["output_notebook_file_path"]);
                self.attr("init") = registers(task);
                self.attr("init_file_path") = c["init_file_path"];
                self.attr("file_path") = c["file_path"];
                self.attr("user_id") = c["user_id"];
                self.attr("project_id") = c["project_id"];
                self.attr("input_schema") = c["input_schema"];
                self.attr("output_schema") = py::list();
                self.attr("notebook_file_path") = c["notebook_file_path"];
                self.attr("output_notebook_file_path") = c["output_notebook_file_path"];
                self.attr("task") = task;
                return py::none();
            });
    cls.def("fit", {arg("self"), arg("X", py::none()), arg("y", py::none()), varkw("fit_params")},
            [](Call& c) -> py::object {
                c.self().attr("init") = py::bool_(true);
                return c.self();
            });
    cls.def("_transform", {arg("self"), arg("X")},
            [mod](Call& c) -> py::object { return schema_of_inputs(mod, c); });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())},
            [mod](Call& c) -> py::object { return transform(mod, c); });
    cls.def("fit_transform", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            fit_then_transform);
    def_set_params(cls, {{{"notebook_file_path", "output_notebook_file_path"},
                           [mod](py::handle self) {
                               self.attr("task_config") = notebook_locations(
                                   mod, self.attr("notebook_file_path"), self.attr("output_notebook_file_path"));
                           }},
                          {{"task"}, [](py::handle self) { self.attr("init") = registers(self.attr("task")); }}});
    // A step stored before `task` was kept reads as a step that runs its notebook.
    cls.attr("task", py::str(kTask));
    cls.build();
}

}  // namespace

PYBIND11_MODULE(cell_runner, m) {
    init(m);
    Module mod(m);
    mod.import("os", "os");
    mod.import("time", "time");
    mod.import("pd", "pandas");
    mod.import_from("DataFrameSchema", "ov_core.tabular_data.transformers.build_schema", "DataFrameSchema");
    define_notebook_executor(mod);
}
