// The column checks and the whole refit of a task's pipeline and model.
#include "fit_bench_internal.hpp"

#include <optional>
#include <variant>

namespace fit_bench {

using namespace pyhost;

namespace {

// The same text is logged and returned when the leading steps raise a KeyError, which is read as
// the selected data lacking columns those steps need.
constexpr const char* kMissingFeatures = "The selected data does not have the required features.";

// Returns the frame's columns as a Python list, so the sanity check gets plain names it can
// iterate and turn into a set.
py::list column_names(py::handle frame) { return builtin("list")(frame.attr("columns")); }

// A stored frame read by path, or the text that stops the run: the object store's message,
// or one of ours when it gave nothing.
std::variant<py::object, py::str> stored_frame(const Module& mod, py::handle logger, py::handle path) {
    py::object frame = mod("read_object")(path);
    py::object text;
    if (py::isinstance<py::str>(frame))
        text = frame;
    else if (frame.is_none())
        text = py::str("The data could not be read from " + str(path) + ".");
    else
        return frame;
    // The text is logged here, so callers only pass the returned string up as the run's answer.
    logger.attr("info")(text);
    return py::str(text);
}

// The stored training data: the fresh rows pass the leading steps of the pipeline, the
// column checks against the stored frame, and are put together with it. Sets `k_set` when
// the leading steps ran; returns a text that stops the run, or nothing.
std::optional<py::str> merge_stored(const Module& mod, py::handle self, py::handle logger,
                                    py::handle pipeline, py::object& frame, py::handle path,
                                    bool& k_set) {
    py::list steps = step_list(pipeline);
    // The leading steps run only when the preparation step is present and there are more than two
    // steps. The last two steps are held back: with 5 steps, k is 3 and steps 0 to 2 run.
    if (has_step(pipeline, kPrepStep) && py::len(steps) > 2) {
        k_set = true;
        const py::ssize_t k = static_cast<py::ssize_t>(py::len(steps)) - 2;
        py::list leading;
        py::object deepcopy = mod("copy").attr("deepcopy");
        // Each leading step is deep-copied into a fresh Pipeline, so running it on the fresh rows
        // leaves the task's own step objects untouched.
        for (py::ssize_t i = 0; i < k; ++i) leading.append(deepcopy(steps[i]));
        bool missing = false;
        frame = guard([&]() -> py::object { return mod("Pipeline")(leading).attr("transform")(frame.attr("copy")()); },
                      [&](const Failure& f) -> py::object {
                          // Only a KeyError is turned into the missing-features answer; any other
                          // failure propagates to the caller.
                          if (!f.is(PyExc_KeyError)) f.reraise();
                          log_exception(logger, kMissingFeatures, f);
                          missing = true;
                          return py::none();
                      });
        if (missing) return py::str(kMissingFeatures);
    }

    // The stored frame is read only after the leading steps succeed; a read failure ends the run
    // with its text.
    auto read = stored_frame(mod, logger, path);
    if (auto* text = std::get_if<py::str>(&read)) return *text;
    py::object stored = std::get<py::object>(read);

    // A non-empty answer from this check stops the run, and its text is returned as it is.
    py::str lacking = self.attr("feature_sanity_check")(column_names(stored), column_names(frame));
    if (py::len(lacking) > 0) {
        logger.attr("info")(lacking);
        return lacking;
    }
    // The reverse direction reports columns of the fresh frame that the stored frame lacks; it is
    // only logged and does not stop the run.
    py::str unknown = self.attr("feature_sanity_check")(
        **kwargs({{"feature_list_l", column_names(frame)},
                  {"feature_list_r", column_names(stored)},
                  {"message_prefix", py::str("Uploaded file/data contains unknown  ")}}));
    if (py::len(unknown) > 0) logger.attr("info")(unknown);

    // The fresh rows come first, then the stored ones. Dropping the old index gives the combined
    // frame a 0..n-1 index and no leftover index column.
    frame = mod("pd").attr("concat")(py::make_tuple(frame, stored))
                .attr("reset_index")(**kwargs({{"drop", py::bool_(true)}}));
    return std::nullopt;
}

}  // namespace

// Answers the names on the chosen side that are absent from the other. With "l", names of the left
// list missing from the right; with "r", the reverse. A right list of None means the object's
// independent_feature_list. Each missing name is listed once, in first-seen order. Left [a, b, b],
// right [a], type "l" gives prefix + "b column(s)". Any other type returns a text rather than
// raising.
py::object feature_sanity_check(Call& c) {
    py::object left = c["feature_list_l"], right = c["feature_list_r"];
    if (right.is_none()) right = c.self().attr("independent_feature_list");
    py::object type = c["compare_type"];
    py::object from, against;
    if (equals(type, "l")) {
        from = left;
        against = right;
    } else if (equals(type, "r")) {
        from = right;
        against = left;
    } else {
        return py::str("Invalid comparison type.");
    }
    py::set present = builtin("set")(against);
    py::set named;
    py::list missing;
    for (py::handle name : from) {
        if (present.contains(name) || named.contains(name)) continue;
        named.add(name);
        missing.append(py::str(name));
    }
    // An empty string means nothing is missing, which is why callers test its length.
    if (missing.empty()) return py::str("");
    return py::str(str(c["message_prefix"]) + str(py::str(", ").attr("join")(missing)) + " column(s)");
}

py::object refit_or_transform(const Module& mod, Call& c) {
    py::object self = c.self();
    py::object logger = self.attr("logger");
    py::object pipeline = c["pipeline"], source = c["source"], to_fit_arg = c["to_fit"];
    py::object query = c["query"], record = c["sql_connection_config"];
    const bool to_fit = truthy(to_fit_arg);
    const bool from_file = equals(source, "file");
    // This is read before the source is updated, because that update may drop the source step
    // (file source) or insert one.
    const bool had_source_step = has_step(pipeline, kSourceStep);

    // dict(record) hands the update a new top-level dict rather than the caller's own mapping.
    pipeline = self.attr("update_pipeline_data_source")(
        **kwargs({{"pipeline", pipeline},
                  {"source", source},
                  {"to_fit", to_fit_arg},
                  {"query", query},
                  {"sql_connection_config", builtin("dict")(record)}}));

    py::object helper = mod("PipelineHelpers")(py::none());
    helper.attr("pipeline") = pipeline;
    py::object notebooks = mod("os").attr("path").attr("join")(c["project_folder_path"], "notebooks");
    pipeline = helper.attr("update_notebook_paths")(**kwargs({{"notebook_dir", notebooks}}));

    py::object frame = c["df"];
    // A non-file fit with a source step refits that step with X=None, adding the query only when
    // one is given. A non-file fit without one pulls the data; a string from the pull is its error
    // text. A non-file run that does not fit only transforms with the step. A file source keeps
    // the given df.
    if (!from_file && to_fit) {
        if (had_source_step) {
            py::dict kw = kwargs({{"X", py::none()}});
            if (!query.is_none()) kw["query"] = query;
            frame = pipeline.attr("named_steps")[py::str(kSourceStep)].attr("fit_transform")(**kw);
        } else {
            frame = pull_data(mod, logger, pipeline, record, c["project_folder_path"]);
            if (py::isinstance<py::str>(frame)) return frame;
        }
    } else if (!from_file && had_source_step) {
        frame = pipeline.attr("named_steps")[py::str(kSourceStep)].attr("transform")();
    }
    // When no frame came in or out of a source, the retraining file is read instead.
    if (frame.is_none()) {
        auto read = stored_frame(mod, logger, c["retraining_file_path"]);
        if (auto* text = std::get_if<py::str>(&read)) return *text;
        frame = std::get<py::object>(read);
    }

    bool k_set = false;
    if (!c["original_data_path"].is_none()) {
        if (auto text = merge_stored(mod, self, logger, pipeline, frame, c["original_data_path"], k_set))
            return *text;
    } else {
        // The helper is pointed at the current pipeline before the earliest schema is read.
        // Earliest columns [a, b, c] against a frame holding [a, c] answer "Uploaded file/data
        // does not contain b".
        helper.attr("pipeline") = pipeline;
        py::object columns = frame.attr("columns");
        py::list missing;
        py::object schema = helper.attr("get_earliest_schema")();
        py::object earliest = schema[py::str("colName")];
        for (py::handle name : earliest)
            if (!columns.contains(name)) missing.append(py::str(name));
        if (!missing.empty()) {
            py::str text = py::str("Uploaded file/data does not contain {}").format(py::str(", ").attr("join")(missing));
            logger.attr("info")(text);
            return text;
        }
    }

    // The pre-training steps are the pipeline's own objects, so it keeps them refitted.
    py::list pre;
    for (py::handle entry : step_list(pipeline))
        if (!equals(entry[py::int_(0)], kPrepStep)) pre.append(entry);
    if (!pre.empty()) {
        // When the leading steps already transformed the frame in merge_stored, only the last kept
        // step runs; otherwise all kept steps run as one Pipeline.
        py::object part = k_set ? py::object(pre[py::len(pre) - 1][py::int_(1)]) : mod("Pipeline")(pre);
        // Fitting happens only on a fit run and always on a copy; the transform runs in both
        // cases.
        if (to_fit) part.attr("fit")(frame.attr("copy")());
        frame = part.attr("transform")(frame.attr("copy")());
    }

    // Compare type "r" with no right list checks the object's independent features against the
    // frame's columns; any that are absent stop the run.
    py::str required = self.attr("feature_sanity_check")(
        **kwargs({{"feature_list_l", column_names(frame)},
                  {"compare_type", py::str("r")},
                  {"message_prefix", py::str("Uploaded file/data does not contain the required ")}}));
    if (py::len(required) > 0) {
        logger.attr("debug")(required);
        return required;
    }

    py::object typecast = helper.attr("get_named_transformer")("typecast");
    if (typecast.is_none()) {
        py::str text("The pipeline has no \"typecast\" step to cast the column types.");
        logger.attr("info")(text);
        return text;
    }
    frame = typecast.attr("transform")(frame.attr("copy")());

    py::dict prepared = self.attr("prepare_data_and_fit")(
        **kwargs({{"df", frame.attr("copy")()},
                  {"pipeline", pipeline},
                  {"model", c["model"]},
                  {"algorithm", c["algorithm"]},
                  {"to_fit", to_fit_arg},
                  {"best_params", c["best_params_from_ui"]}}));

    py::object fitted = prepared["model"];
    prepared["feature_importance_list"] =
        py::hasattr(fitted, "feature_importances_") ? py::object(fitted.attr("feature_importances_")) : py::none();
    prepared["coefficient"] = py::hasattr(fitted, "coef_") ? py::object(fitted.attr("coef_")) : py::none();
    prepared["best_params"] = params_by_name(c["best_params_from_ui"]);
    return prepared;
}

}  // namespace fit_bench
