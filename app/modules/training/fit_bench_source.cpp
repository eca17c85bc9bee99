// The data source of a run: the pipeline's SQL source step, and the data pull from the
// project's connected source with its notice to the platform.
#include "fit_bench_internal.hpp"

namespace fit_bench {

using namespace pyhost;

namespace {

// Seconds the platform's API may take to answer the data-pull notice.
constexpr double kNoticeTimeout = 30.0;

// Puts the step under the source step's name: in place of the entry of that name, or at
// the front when there is none.
void put_source_step(py::handle pipeline, py::handle step) {
    // Changes go into the list that step_list returns; a negative position means no entry has the
    // source step's name.
    py::list steps = step_list(pipeline);
    py::tuple entry = py::make_tuple(kSourceStep, step);
    py::ssize_t at = step_position(steps, kSourceStep);
    if (at < 0)
        steps.insert(0, entry);
    else
        steps[at] = entry;
}

// The source step re-pointed at the record's connection.
void repoint(py::handle step, py::handle source, py::handle record, py::handle query) {
    py::object connection = record[py::str("connection")];
    step.attr("task_type") = source;
    step.attr("server") = connection[py::str("server")];
    // The port is stored as text. A connection without a username is marked trusted.
    step.attr("port") = py::str(connection[py::str("port")]);
    step.attr("database") = connection[py::str("database")];
    py::object username = connection[py::str("username")];
    step.attr("username") = username;
    step.attr("password") = connection[py::str("password")];
    step.attr("trusted") = py::bool_(username.is_none());
    step.attr("query") = query;
}

// The stored pipeline named by the reader's response; it must lie inside the project folder.
py::object pulled_pipeline(const Module& mod, py::handle folder, py::handle filename) {
    py::object path_mod = mod("os").attr("path");
    py::object path = path_mod.attr("join")(folder, filename);
    py::object root = path_mod.attr("realpath")(folder);
    py::object real = path_mod.attr("realpath")(path);
    // Both paths are resolved with realpath, so a filename such as "../x", or a link that points
    // outside the project folder, fails this check.
    if (!path_mod.attr("commonpath")(py::make_tuple(root, real)).equal(root))
        raise(PyExc_ValueError, "The pipeline file named by the data pull is not inside the project folder.");
    py::object stored = mod("read_object")(path);
    // A string from read_object is the store's error and is raised as a ValueError; None means
    // nothing could be read.
    if (py::isinstance<py::str>(stored)) raise(PyExc_ValueError, stored);
    if (stored.is_none()) raise(PyExc_ValueError, "The pipeline file " + str(filename) + " could not be read.");
    return stored;
}

}  // namespace

py::object update_pipeline_data_source(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object pipeline = c["pipeline"], source = c["source"], query = c["query"];
    py::object record = c["sql_connection_config"];
    const bool to_fit = truthy(c["to_fit"]);

    // With an existing source step: a file source removes it; a run that does not fit keeps it
    // unchanged; otherwise the query and connection are updated.
    if (has_step(pipeline, kSourceStep)) {
        if (equals(source, "file")) {
            py::list steps = step_list(pipeline);
            steps.attr("pop")(step_position(steps, kSourceStep));
            return pipeline;
        }
        if (!to_fit) return pipeline;
        py::object step = pipeline.attr("named_steps")[py::str(kSourceStep)];
        // The record's query is used only when no query argument is given.
        py::object chosen = record.contains(py::str("query")) && query.is_none()
                                ? py::object(record[py::str("query")])
                                : query;
        // A task type equal to the source counts as the same kind, except for "sql", which is
        // always re-pointed or given a new query.
        const bool same_kind = py::object(step.attr("task_type")).equal(source) && !equals(source, "sql");
        if (same_kind) {
            // The same database kind keeps its stored connection and, unless a query is
            // given, its stored query.
            if (!chosen.is_none()) step.attr("query") = chosen;
        } else if (py::len(record) == 0 && !chosen.is_none()) {
            step.attr("query") = chosen;
        } else {
            repoint(step, source, record, chosen);
        }
        // The step is written back under its own name, in place.
        put_source_step(pipeline, step);
        return pipeline;
    }

    if (equals(source, "file")) return pipeline;
    if (to_fit && py::len(record) > 0) {
        // The record's connection mapping itself is changed: "source" becomes "task_type",
        // "parent" is set to None and the encoding comes from the record's fileEncoding.
        py::object connection = record[py::str("connection")];
        connection[py::str("task_type")] = connection[py::str("source")];
        connection.attr("__delitem__")("source");
        connection[py::str("parent")] = py::none();
        connection[py::str("encoding_codec")] = record[py::str("fileEncoding")];
        py::object step = mod("SqlTransformer")(self.attr("logger"), connection);
        step_list(pipeline).insert(0, py::make_tuple(kSourceStep, step));
        return pipeline;
    }
    // Any other case is refused, for example a non-file source on a run that does not fit and has
    // no source step.
    raise(PyExc_Exception, "Not allowed!");
}

py::object pull_data(const Module& mod, py::handle logger, py::handle pipeline, py::handle record,
                     py::handle project_folder_path) {
    bool fallback = false;
    // On success this returns the pulled frame. It also puts the stored pipeline's source step
    // into this pipeline and posts the reader's response to the platform's pull-done endpoint. The
    // response must hold files[0].tasks[0].currentPipelineFilename.
    py::object pulled = guard(
        [&]() -> py::object {
            py::object reader_module = import("modules.read_from_sources.read_from_sources");
            if (!py::hasattr(reader_module, "ReadFromSources"))
                raise(PyExc_ImportError, "cannot import name 'ReadFromSources' from "
                                         "'modules.read_from_sources.read_from_sources'");
            py::tuple pair = unpack(
                reader_module.attr("ReadFromSources")(logger).attr("read_from_sources")(record), 2);
            py::object frame = pair[0], response = pair[1];
            py::object filename = response[py::str("files")][py::int_(0)][py::str("tasks")][py::int_(0)]
                                          [py::str("currentPipelineFilename")];
            py::object stored = pulled_pipeline(mod, project_folder_path, filename);
            put_source_step(pipeline, stored.attr("named_steps")[py::str(kSourceStep)]);

            py::object requests = import("requests");
            py::object project = import("urllib.parse").attr("quote")(
                py::str(record[py::str("projectId")]), **kwargs({{"safe", py::str("")}}));
            py::str url = py::str("http://{}:{}/api/v2/projects/{}/data/pull/done")
                              .format(py::str(record[py::str("UI_ip_address")]),
                                      py::str(record[py::str("UI_port_no")]), project);
            py::object answer = requests.attr("post")(
                url, **kwargs({{"json", response}, {"timeout", py::float_(kNoticeTimeout)}}));
            logger.attr("info")(py::str("Pull done API ui response {}").format(answer.attr("status_code")));
            return frame;
        },
        [&](const Failure& f) -> py::object {
            // An ImportError, from the reader module or from importing requests, is the only
            // failure that falls back to the source step.
            if (f.is(PyExc_ImportError)) {
                fallback = true;
                return py::none();
            }
            std::string text = f.brief();
            // When the failure has no text, the exception's class name is used, so the caller
            // still gets a string, which it reads as the error.
            if (text.empty()) text = str(f.type.attr("__name__"));
            log_exception(logger, "The data pull failed: " + text, f);
            return py::str(text);
        });
    if (!fallback) return pulled;
    // Without the reader (or the HTTP client) the source step runs its own query.
    return pipeline.attr("named_steps")[py::str(kSourceStep)].attr("fit_transform")(
        **kwargs({{"X", py::none()}}));
}

}  // namespace fit_bench
