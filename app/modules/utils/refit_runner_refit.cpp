// First stage of a run: the run's settings from its stored record, the training service,
// the deployed pipeline and model, the data source, and the refit.
#include "refit_runner_internal.hpp"

#include "pyhost/host_maps.hpp"

namespace refit_runner {

using namespace pyhost;

namespace {

// Raised by database_source before any database lookup, so a pipeline without this step fails even
// when the stored SQL settings are missing too.
const char* const kNoSourceStep =
    "The task pipeline has no SQL source step (\"query_load\"); a database retraining reads "
    "its data through that step.";

// What the data source hands to the refit. A file source fills only df_data. A database source
// fills db_connection, and then either query (taken from the request) or sql_connection_config
// (built from the stored settings). Fields left unset go to refit_or_transform as None or as an
// empty map.
struct Source {
    py::dict sql_connection_config;
    py::object query = py::none();
    py::object df_data = py::none();
    py::dict db_connection;
};

// The data-source record handed to training for a stored query and connection: the clear
// password travels only inside this map, which is never logged. The stored query also
// stands at the top level, where training looks for it when it re-points an existing
// source step.
py::dict connection_config(const Module& mod, py::handle sql_config, py::handle db_connection) {
    py::dict connection;
    connection["server"] = db_connection[py::str("address")];
    connection["port"] = db_connection[py::str("port")];
    connection["username"] = db_connection[py::str("username")];
    // The stored password is decrypted only here, just before it goes into the map.
    connection["password"] =
        mod("AESCipher")().attr("decrypt")(db_connection[py::str("password")]);
    connection["source"] = db_connection[py::str("source")];
    connection["database"] = sql_config[py::str("database")];
    connection["query"] = sql_config[py::str("sqlQuery")];
    connection["parent"] = py::none();
    py::dict config;
    config["connection"] = connection;
    config["fileEncoding"] = "utf-8";
    config["query"] = sql_config[py::str("sqlQuery")];
    return config;
}

// Database source. Returns a message text when a stored record is missing, else None.
py::object database_source(const Module& mod, py::handle self, py::handle retraining_data,
                           py::handle retrain_config, py::handle data_transformer, Source& src) {
    py::object db_link = import("app.modules.utils.db_link");
    py::object named_steps = data_transformer.attr("named_steps");
    const bool is_source_in_pipeline = named_steps.contains("query_load");
    if (!is_source_in_pipeline) raise(builtin("ValueError"), kNoSourceStep);

    py::object logger = self.attr("logger");
    py::str sql_query_key("sqlQuery");
    // With a configId, the stored SQL settings and their connection are looked up. Without one,
    // only a query given in the request is used; the connection config stays empty and
    // db_connection has no "source".
    if (retrain_config.contains("configId")) {
        py::object conn = db_link.attr("Connection")(logger);
        py::object sql_conn = db_link.attr("SqlConfig")(logger);
        py::object sql_config = sql_conn.attr("get_sql_config")(retrain_config[py::str("configId")]);
        // An empty lookup answers a message instead of raising. refit returns it as the run's
        // result, and no refit is done.
        if (py::len(sql_config) == 0) {
            logger.attr("exception")("SQL connection not found");
            return py::str("SQL connection not found");
        }
        py::object db_connection = conn.attr("get_db_connection")(
            sql_config[py::str("connectionId")], py::arg("get_details") = true);
        if (db_connection.is_none() || py::len(db_connection) == 0) {
            logger.attr("exception")("DB connection not found");
            return py::str("DB connection not found");
        }
        src.db_connection = py::dict(db_connection);
        py::object step_kind = named_steps[py::str("query_load")].attr("task_type");
        // The request's query is taken only when the connection's source kind equals the task_type
        // of the pipeline's "query_load" step. For example, both "mysql" means the request's
        // "sqlQuery" is used, or None if the request has none. Otherwise the stored query goes in
        // through the full connection config.
        if (equals(db_connection[py::str("source")], step_kind))
            src.query = retraining_data.attr("get")(sql_query_key);
        if (src.query.is_none()) src.sql_connection_config = connection_config(mod, sql_config, db_connection);
    } else if (retraining_data.contains(sql_query_key)) {
        src.query = retraining_data[sql_query_key];
    }
    return py::none();
}

}  // namespace

py::object refit(const Module& mod, py::handle self, py::object retraining_data, Run& run) {
    py::object id = self.attr("current_retrain_id");
    run.retrain_config = get_retrain_config(mod, id, py::none());
    py::object retrain_config = run.retrain_config;
    // The run's settings come from the request stored as the retrain record.
    require_keys(mod, retrain_config, {"source", "retrainType", "mergeData"}, "The request");

    // The target is transformed back only when the dependent feature is one of the skew-damping
    // columns. In that case scalar_value goes to training; otherwise None.
    run.inverse_log_value = self.attr("skew_damping_columns").contains(self.attr("dependent_feature"))
                                ? py::object(self.attr("scalar_value"))
                                : py::none();

    // Apart from the service's own attributes, these settings are the same for every retraining.
    py::object training = kw_call(
        mod("TrainingUtilities"),
        kwargs({{"logger", self.attr("logger")},
                {"dependent_var", self.attr("dependent_feature")},
                {"independent_feature_list", self.attr("independent_features")},
                {"test_size", py::int_(25)},
                {"algo_type", self.attr("algo_type")},
                {"inverse_log_value", run.inverse_log_value},
                {"is_multi_label", self.attr("is_multilabel")},
                {"n_splits", py::int_(2)},
                {"partial_fit", py::bool_(true)},
                {"sampling_method", py::str("none")},
                {"sampling_percentage", py::dict()},
                {"fit_size", py::float_(1.0)}}));

    py::object data_transformer = mod("read_object")(self.attr("pipeline"));
    run.model = mod("read_object")(self.attr("model_filepath"));
    // single_component keeps the folder name a single entry, so the path stays directly under
    // "models". register_model later copies this folder as the base of the new version.
    run.model_folder_path = models_folder(mod, single_component(self.attr("id"), "model folder name"));

    Source src;
    py::object source = retrain_config[py::str("source")];
    // Only the exact text "sql" selects the database path. Any other source is read through
    // _read_data.
    if (equals(source, py::str("sql"))) {
        py::object missing = database_source(mod, self, retraining_data, retrain_config,
                                             data_transformer, src);
        // A missing stored record ends the run here, and the retrain record is left as it is. A
        // text answer from the refit, by contrast, removes the record below.
        if (!missing.is_none()) return missing;
    } else {
        src.df_data = self.attr("_read_data")(retraining_data);
    }

    py::str source_key("source");
    // Only a DataFrame is copied and handed over, so training cannot change the frame that was
    // read. A database source leaves df as None.
    py::object df = py::isinstance(src.df_data, mod("pd").attr("DataFrame"))
                        ? py::object(src.df_data.attr("copy")())
                        : py::none();
    py::object original = truthy(retrain_config[py::str("mergeData")])
                              ? py::object(self.attr("original_training_filepath"))
                              : py::none();
    run.prepped_dict = kw_call(
        training.attr("refit_or_transform"),
        kwargs({{"pipeline", data_transformer},
                {"model", run.model},
                {"source", src.db_connection.contains(source_key) ? py::object(src.db_connection[source_key])
                                                                   : source},
                {"to_fit", py::bool_(equals(retrain_config[py::str("retrainType")], py::str("refit")))},
                {"project_folder_path", run.model_folder_path},
                {"retraining_file_path", py::none()},
                {"df", df},
                {"original_data_path", original},
                {"best_params_from_ui", py::dict()},
                {"algorithm", self.attr("algorithm")},
                {"query", src.query},
                {"sql_connection_config", src.sql_connection_config.attr("copy")()}}));

    // A text answer is the refit's failure. remove_object drops the retrain record, unless
    // construction took it over, and drops any model record it names that is not the deployed one.
    // The text is then logged and returned. Otherwise prepped_dict carries the "model",
    // "pipeline", "df" and "split_dict" entries that register_model writes.
    if (py::isinstance<py::str>(run.prepped_dict)) {
        remove_object(mod, self, id);
        self.attr("logger").attr("debug")(run.prepped_dict);
        return run.prepped_dict;
    }
    return py::none();
}

}  // namespace refit_runner
