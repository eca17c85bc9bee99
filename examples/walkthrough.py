"""The back end's main job, end to end, on public data that ships with the installed packages.

The host's side of the work, calling the modules as the platform does:

1. a classification task on scikit-learn's breast-cancer data: a task pipeline of `orvalis`
   steps, training with `TrainingUtilities`, the pipeline and the model written with the
   object store, new rows predicted with `PerformPrediction` and scored with the metric
   functions, the model folder registered in the registry;
2. its retraining scheduled as a cron job, the job list restored as after a restart, one
   retraining run through `Retrain` by the restored job;
3. data drift and concept drift of a shifted copy of the new rows with `DriftReportV2`;
4. a forecast of statsmodels' monthly electrical-equipment series with a stored SARIMAX
   model and `PlotForecast`;
5. the drift and forecast charts in one HTML page that opens without a network.

The configuration store connects when it is first imported, to the server the MONGODB_*
variables name. Everything is written under the working folder (`--workdir`, default
"walkthrough-output"): the "models" folder of the registry, the forecast's files, the log of
the modules and the HTML page. Run it with `make demo`, which starts a MongoDB-wire server
for it; exits non-zero, naming the stage, when a stage fails.
"""
import argparse
import json
import logging
import os
import sys
import time
import traceback
from pathlib import Path

# The data are small: one BLAS thread each is quicker than many, above all on a busy machine.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import pandas as pd  # noqa: E402 - after the thread settings, which numpy reads when it loads

LOGGER_NAME = "walkthrough"
TARGET = "diagnosis"
# The ten "mean" measurements of the breast-cancer data.
FEATURES = ["mean radius", "mean texture", "mean perimeter", "mean area", "mean smoothness",
            "mean compactness", "mean concavity", "mean concave points", "mean symmetry",
            "mean fractal dimension"]
SHIFTS = {"mean radius": 1.3, "mean texture": 1.25, "mean area": 1.6}  # the planted drift
RETRAIN_RULE = "0 3 * * 1"  # Mondays at 03:00
SERIES = "equipment_orders"
# The drift charts here come from the host stand-in of the platform's chart module, which names
# the first frame it gets "Baseline"; the feature report gives it the incoming rows first.
SWAPPED_LEGEND = ('The drift charts here are drawn by a stand-in for the platform\'s chart module, which '
                  'names the first rows it is given "Baseline": in this chart "Baseline" shows the incoming '
                  '(shifted) rows and "Incoming" the training rows.')
STAGES = ["tabular task", "retraining job", "drift report", "forecast", "HTML charts"]


class StageFailed(Exception):
    pass


def answer(result, what):
    """A service operation's result; a message text in its place is a failure."""
    if result is None or isinstance(result, str):
        raise StageFailed(f"{what}: {result!r}")
    return result


def eda_summary(frame):
    """The exploration summary the platform keeps for a task: one entry per column."""
    from ov_core.tabular_data.transformers.build_schema import DataFrameSchema

    entries = []
    for row in DataFrameSchema.get_output_schema(frame).to_dict("records"):
        column = frame[row["colName"]]
        numeric = pd.api.types.is_numeric_dtype(column)
        entries.append({"colName": row["colName"], "dataType": row["dataType"],
                        "missing": int(column.isna().sum()),
                        "mean": float(column.mean()) if numeric else None,
                        "median": float(column.median()) if numeric else None})
    return entries


# --- stage 1 ------------------------------------------------------------------------------

def task_pipeline(log):
    """typecast, an exploration step that caps outliers, and the data preparation: the
    logarithm of the skewed area, a generated product and standard scaling."""
    from sklearn.pipeline import Pipeline

    from orvalis import NumericalTransformation
    from orvalis.combo_maker import AutoGenerateTransformer
    from orvalis.skew_damping import LogTransformation
    from orvalis.tail_clip import OutlierHandling
    from ov_core.tabular_data.transformers.type_transformer import TypeTransformer

    eda = Pipeline([("outliers", OutlierHandling(log, "Inter-Quartile Range", "Upper bound",
                                                 numeric_features=["mean concavity"]))])
    prep = Pipeline([
        ("skew_damping", LogTransformation({"scalarValue": 1, "logTransformationColumns": ["mean area"]})),
        ("auto_product", AutoGenerateTransformer(log, {"taskType": "multiply",
                                                      "featureNames": ["mean concave points", "mean radius"]})),
        ("scaling", NumericalTransformation(method="standard_scaler")),
    ])
    return Pipeline([("typecast", TypeTransformer(log)), ("eda_0", eda), ("training_data_prep", prep)])


def connected_store():
    """The configuration store's module, once its server has answered."""
    import modules.utils.db_vault as vault

    if not hasattr(vault, "client"):  # it logs why; the walkthrough cannot go on without it
        raise StageFailed(f"the configuration store could not connect to {store_address()} "
                          "(see walkthrough.log)")
    vault.client.admin.command("ping")
    return vault


def store_address():
    return f"{os.environ.get('MONGODB_HOSTNAME', '127.0.0.1')}:{os.environ.get('MONGODB_PORT', '27017')}"


def tabular_task(ctx):
    connected_store()
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import RandomForestClassifier

    from bson.objectid import ObjectId
    from modules.predict.infer_engine import PerformPrediction
    from modules.predict.score_board import classification_performance_metrics
    from modules.readwritedata.artifact_io import write_object
    from modules.training.fit_bench import TrainingUtilities
    from modules.utils.bundle_slot import create_model_config, get_model

    log = ctx.log
    data = load_breast_cancer(as_frame=True)
    frame = data.frame[FEATURES].copy()
    class_names = list(data.target_names)  # ["malignant", "benign"]
    frame[TARGET] = data.target.map(dict(enumerate(class_names)))
    # A sample of 15% of the rows plays the new rows that arrive after training.
    new_rows = frame.sample(frac=0.15, random_state=0).sort_index()
    training = frame.drop(new_rows.index)

    pipeline = task_pipeline(log)
    prepared = pipeline[:-1].fit_transform(training.copy())  # the platform's exploration fit
    trainer = TrainingUtilities(log, TARGET, FEATURES, 25, "classification", None, n_splits=2)
    fitted = trainer.prepare_data_and_fit(prepared, pipeline, RandomForestClassifier(n_estimators=60),
                                          "Random Forest Classifier")
    fitted = answer(fitted, "training")

    model_id = str(ObjectId())
    model_dir = f"walkthrough-breast cancer-{model_id}"
    folder = Path("models") / model_dir
    folder.mkdir(parents=True)
    paths = {name: str(folder / name) for name in ("pipeline.pkl", "model.pkl", "split_dict.pkl",
                                                   "trainingFile.pkl")}
    write_object(fitted["pipeline"], paths["pipeline.pkl"])
    write_object(fitted["model"], paths["model.pkl"])
    write_object(fitted["split_dict"], paths["split_dict.pkl"])
    write_object(training, paths["trainingFile.pkl"])

    summary = eda_summary(training)
    predictor = PerformPrediction(log, "classification", paths["pipeline.pkl"], TARGET)
    rows, _ = predictor.transform_data(new_rows.copy(), FEATURES, eda_summary=summary)
    answer(rows, "preparing the new rows")
    result = answer(predictor.predict(rows, paths["model.pkl"], class_names=class_names), "prediction")
    truth = new_rows.loc[rows.index, TARGET]
    scores = classification_performance_metrics(
        result["predictions"]["predicted_value"].to_numpy(), truth.to_numpy(), False, True,
        y_probs=result["probabilities"].to_numpy(), class_names=class_names)

    config = {"modelId": model_id, "metaDataFilePath": "metadata.json"}
    metadata = {
        "modelFilePath": "model.pkl", "trainPipeFilePath": "pipeline.pkl", "indexPath": "split_dict.pkl",
        "originalTrainingFile": "trainingFile.pkl", "depVariable": TARGET,
        "indepVariable": [{"colName": name} for name in FEATURES], "algoType": "classification",
        "algorithm": "Random Forest Classifier", "classNames": class_names, "isMultilabel": False,
        "edaSummary": summary, "degree": 1, "foreGround": "#1f77b4",
        "formData": {}, "method": "auto", "noOfFeatures": len(FEATURES), "predictiveModelingInfo": {},
        "trainingId": "walkthrough", "projectId": "walkthrough",
    }
    (folder / "config.json").write_text(json.dumps(config, indent=1))
    (folder / "metadata.json").write_text(json.dumps(metadata, indent=1))
    model_name = create_model_config(model_dir, model_id)
    if not get_model(model_dir, get_details=True):
        raise StageFailed(f"the model folder {model_dir} was not registered: {model_name}")

    ctx.task = dict(frame=frame, training=training, new_rows=new_rows, class_names=class_names,
                    model_dir=model_dir, model_id=model_id, paths=paths, summary=summary)
    ctx.figures["new rows scored"] = (
        f"{len(rows)} rows: accuracy {scores['testScore']:.3f}, F1 {scores['f1Score']:.3f}, "
        f"ROC AUC {scores['rocScore']:.3f}")
    ctx.figures["registered model"] = f"{model_name} (id {model_id})"
    return f"{len(training)} training rows, {len(rows)} new rows predicted"


# --- stage 2 ------------------------------------------------------------------------------

def retraining_job(ctx):
    from host_jobs import retrain_deployed_model
    from modules.utils.scheduler import JobScheduler

    task = ctx.task
    fresh = Path("fresh_rows.csv")  # the data a retraining reads: every row known so far
    task["frame"].to_csv(fresh, index=False)
    job_id = f"retrain-{task['model_id']}"
    job = {"modelDir": task["model_dir"], "loggerName": LOGGER_NAME, "data": {"filePath": str(fresh)},
           "settings": {"overwriteModel": False, "source": "file", "retrainType": "refit",
                        "mergeData": False, "jobId": job_id}}

    sched = answer(JobScheduler(ctx.log).initialize_scheduler(), "starting the scheduler")
    jobs = JobScheduler(ctx.log, {})
    handle = answer(jobs.schedule_job(retrain_deployed_model, job,
                                      {"rule": RETRAIN_RULE, "job_id": job_id,
                                       "jobName": "Weekly retraining of the breast-cancer model"},
                                      sched=sched), "scheduling the retraining")
    jobs.job_config[job_id] = handle

    # After a restart the host rebuilds its job map from the stored jobs.
    restored = answer(JobScheduler(ctx.log, {}).restore_scheduled_job(sched), "restoring the jobs")
    if job_id not in restored:
        raise StageFailed(f"the job {job_id} was not restored; restored: {sorted(restored)}")
    stored = restored[job_id]["job"]
    result = answer(stored.func(*stored.args, **stored.kwargs), "the retraining")  # one run of the job
    retrain_id, new_model_id, new_name, metrics, _ = result

    ctx.figures["retraining job"] = (f"{job_id}, rule \"{RETRAIN_RULE}\", restored with status "
                                    f"\"{restored[job_id]['jobStatus']}\" (paused until resumed)")
    ctx.figures["retrained model"] = (f"{new_name} (id {new_model_id}): hold-out accuracy "
                                     f"{metrics['testScore']:.3f}, F1 {metrics['f1Score']:.3f}")
    return f"job {job_id} restored and run once"


# --- stage 3 ------------------------------------------------------------------------------

def drift_report(ctx):
    from modules.drift.shift_digest import DriftReportV2
    from modules.readwritedata.artifact_io import write_object
    from ov_core.tabular_data.transformers.build_schema import DataFrameSchema

    task = ctx.task
    incoming = task["new_rows"].copy()
    for name, factor in SHIFTS.items():
        incoming[name] = incoming[name] * factor
    incoming_path = "incoming_rows.pkl"
    write_object(incoming, incoming_path)
    schema = DataFrameSchema.get_output_schema(task["training"])
    incoming_schema = DataFrameSchema.get_output_schema(incoming)
    paths = task["paths"]
    report = DriftReportV2(paths["model.pkl"], "classification", paths["pipeline.pkl"], paths["split_dict.pkl"],
                           TARGET, [{"colName": name} for name in FEATURES], False, task["summary"])

    families = {"numericFeatures": {"isSelected": True, "metric": "psi", "threshold": ">0.2"},
                "categoricalFeatures": {"isSelected": False}, "textFeatures": {"isSelected": False}}
    data_drift = report.compute_input_shift(families, schema, incoming_schema, paths["trainingFile.pkl"],
                                            incoming_path)
    measured = data_drift["numericDrift"]["metricValues"]
    drifted = [entry["colName"] for entry in measured if entry["hasDrifted"] == 1]
    summary = report.compute_summary(schema, incoming_schema, paths["trainingFile.pkl"], incoming_path,
                                     data_drift)
    concept = report.compute_target_shift(
        {"modelPerformance": {"isSelected": True, "metric": "accuracy"},
         "distribution": {"isSelected": True, "metric": "psi", "threshold": ">0.2"}},
        schema, incoming_schema, paths["trainingFile.pkl"], incoming_path, class_names=task["class_names"])
    if "performancePlot" not in concept:
        raise StageFailed(f"the concept-drift report has no performance comparison: {sorted(concept)}")

    charts = [("Concept drift: model performance", concept["performancePlot"], None),
              ("Concept drift: predicted classes against the hold-out targets", concept["distributionPlot"], None)]
    for name in drifted:
        feature = report.compile_feature_report(schema, incoming_schema, task["training"], incoming, name)
        if feature["featureWiseDistribution"] is not None:
            charts.append((f"Data drift: {name}", feature["featureWiseDistribution"], SWAPPED_LEGEND))
    ctx.charts.extend(charts)

    bars = concept["performancePlot"]["data"][0]
    comparison = dict(zip(bars["x"], bars["y"]))
    psi = {entry["colName"]: entry["metricValue"] for entry in measured}
    ctx.figures["drifted features"] = ", ".join(f"{name} (psi {psi[name]:.2f})" for name in drifted) or "none"
    ctx.figures["numeric drift"] = summary["numericDrift"].get("message", "")
    ctx.figures["concept drift"] = ", ".join(f"{label} accuracy {value:.2f}%" for label, value in comparison.items())
    return f"{len(drifted)} of {len(measured)} features drifted"


# --- stage 4 ------------------------------------------------------------------------------

def forecast(ctx):
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import FunctionTransformer
    from statsmodels.datasets import elec_equip
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    from modules.readwritedata.artifact_io import write_object
    from modules.timeseries.horizon_chart import PlotForecast
    from orvalis.time_order import compute_index
    from orvalis.trend_removal import StationaryTransformation

    series = elec_equip.load().data.iloc[:, 0]
    raw = pd.DataFrame({"date": series.index, SERIES: series.to_numpy()})
    pipeline = Pipeline([
        ("compute_index", FunctionTransformer(compute_index, kw_args={"index_column": "date", "freq": "MS"})),
        ("training_data_prep", Pipeline([("trend_removal", StationaryTransformation(
            {"stationaryMethod": "skew_damping", "period": 1, "scalar": 1, "stationaryColumns": [SERIES]}))])),
    ]).fit(raw.copy())
    data = pipeline.transform(raw.copy())
    holdout = 24  # the last two years
    split = {"train": list(data.index[:-holdout]), "holdout": list(data.index[-holdout:])}
    train = data.loc[split["train"], SERIES].asfreq("MS")
    model = SARIMAX(train, order=(1, 1, 1), seasonal_order=(0, 1, 1, 12)).fit(disp=False)

    folder = Path("forecast")
    folder.mkdir()
    files = {"filename": raw, "indexPath": split, "trainPipeFilePath": pipeline, "modelPath": model}
    names = {"filename": "data.pkl", "indexPath": "split_dict.pkl", "trainPipeFilePath": "pipeline.pkl",
             "modelPath": "sarimax_model.pkl"}
    request = {"depVariable": SERIES, "algorithm": "SARIMAX", "frequency": "MS", "resamplingMethod": "MS",
               "foreGround": "#1f77b4"}
    for key, value in files.items():
        request[key] = str(folder / names[key])
        write_object(value, request[key])
    last = series.index[-1]
    request["startDate"] = str((last + pd.DateOffset(months=1)).date())  # the year after the data
    request["endDate"] = str((last + pd.DateOffset(months=12)).date())

    values, chart = answer(PlotForecast(ctx.log).horizon_chart(request), "the forecast chart")
    ctx.charts.append((f"Forecast of {SERIES} (SARIMAX, monthly)", chart, None))
    first, final = values.index[0], values.index[-1]
    ctx.figures["forecast"] = (f"{len(values)} months {first:%Y-%m-%d} .. {final:%Y-%m-%d}: "
                               f"{values.iloc[0]:.2f} .. {values.iloc[-1]:.2f} "
                               f"(last observed {series.iloc[-1]:.2f} on {last:%Y-%m-%d})")
    return f"{len(values)} monthly values"


# --- stage 5 ------------------------------------------------------------------------------

def html_charts(ctx):
    import html

    import plotly.graph_objects as go
    import plotly.io as pio

    parts = []
    for n, (title, record, note) in enumerate(ctx.charts):
        figure = go.Figure(record)
        # plotly.js once, inline, so that the page needs no network
        div = pio.to_html(figure, full_html=False, include_plotlyjs=n == 0, default_height="480px")
        caption = f"<p>{html.escape(note)}</p>\n" if note else ""
        parts.append(f"<section><h2>{html.escape(title)}</h2>\n{caption}{div}\n</section>")
    page = ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Orvalis walkthrough</title></head>\n"
            "<body><h1>Orvalis walkthrough: drift and forecast charts</h1>\n" + "\n".join(parts) + "\n</body></html>\n")
    path = Path("walkthrough.html")
    path.write_text(page, encoding="utf-8")
    ctx.html = path.resolve()
    print(f"charts: {ctx.html}", flush=True)
    return f"{len(ctx.charts)} charts"


# --- running the stages ------------------------------------------------------------------

class Context:
    def __init__(self, workdir):
        self.workdir = workdir
        self.log = logging.getLogger(LOGGER_NAME)
        self.figures = {}
        self.charts = []
        self.task = None
        self.html = None


def files_written(workdir):
    by_folder = {}
    for path in sorted(p for p in workdir.rglob("*") if p.is_file() and not p.name.startswith(".")):
        folder = path.parent.relative_to(workdir)
        by_folder.setdefault(str(folder), []).append(path.name)
    return [f"{workdir if folder == '.' else workdir / folder}/: {', '.join(names)}"
            for folder, names in by_folder.items()]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workdir", default="walkthrough-output",
                        help="folder for the models, data, log and HTML page (made if missing; must be empty)")
    args = parser.parse_args(argv)
    workdir = Path(args.workdir).resolve()
    if workdir.exists() and (not workdir.is_dir() or any(workdir.iterdir())):
        print(f"walkthrough: the working folder {workdir} must be a new or empty folder", file=sys.stderr)
        return 2
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / ".walkthrough").write_text("made by examples/walkthrough.py\n")  # lets `make demo` replace it
    os.chdir(workdir)  # the registry's "models" folder is relative to the working directory

    # The modules log to a file; the console shows one line per stage.
    logging.basicConfig(filename=str(workdir / "walkthrough.log"), level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.captureWarnings(True)
    # The platform's shared logger (modules.logger.logger) adds a console handler only when it
    # has none: with this one its lines reach the log file through the root logger alone.
    logging.getLogger("orvalis.platform").addHandler(logging.NullHandler())
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

    ctx = Context(workdir)
    print(f"walkthrough: configuration store at {store_address()}, working folder {workdir}", flush=True)
    started = time.monotonic()
    for number, (title, stage) in enumerate(zip(STAGES, (tabular_task, retraining_job, drift_report, forecast,
                                                          html_charts)), start=1):
        begun = time.monotonic()
        try:
            note = stage(ctx)
        except KeyboardInterrupt:
            print(f"\n[{number}/{len(STAGES)}] {title}: interrupted", file=sys.stderr, flush=True)
            return 130
        except Exception as error:  # noqa: BLE001 - every failure ends the walkthrough, named by its stage
            ctx.log.exception("stage %d (%s) failed", number, title)
            print(f"[{number}/{len(STAGES)}] {title}: FAILED after {time.monotonic() - begun:.1f} s: "
                  f"{type(error).__name__}: {error}", file=sys.stderr, flush=True)
            print(traceback.format_exc(), file=sys.stderr)
            return 1
        print(f"[{number}/{len(STAGES)}] {title}: {note} ({time.monotonic() - begun:.1f} s)", flush=True)

    print(f"\nSummary ({time.monotonic() - started:.1f} s)")
    width = max(len(key) for key in ctx.figures)
    for key, value in ctx.figures.items():
        print(f"  {key:<{width}}  {value}")
    print("  files written:")
    for line in files_written(workdir):
        print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
