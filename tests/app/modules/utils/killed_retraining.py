"""Retrainings whose process kills itself (SIGKILL) at one step of the file phase.

Started by test_refit_runner_faults with the MONGODB_* settings of the test server. It loads
the modules once, says "ready", then reads one line per case from its input:

    STEP<TAB>OVERWRITE<TAB>FOLDER

and runs that retraining in a process of its own (forked, with a database client of its
own) in FOLDER, which holds the deployed model and "fresh.csv". It answers each line with the
case process's exit code: -9 when it was killed at STEP, 3 when the run ended without
reaching it, 4 when it failed otherwise (the trace goes to the error output).
"""
import logging
import os
import pickle
import shutil
import signal
import sys
import traceback

STEPS = ["copying", "writing the model", "writing the training frame", "written", "registering", "registered",
         "completed", "tidying"]
DEPLOYED_ID = "0123456789abcdef01234567"


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def run(step, overwrite):
    import pymongo

    import app.modules.utils.bundle_slot as bundle_slot
    import app.modules.utils.refit_runner as refit_runner

    client = pymongo.MongoClient(os.environ["MONGODB_HOSTNAME"], int(os.environ["MONGODB_PORT"]))
    real_db = client[refit_runner.db.name]
    dumps = []

    class Pickle:
        def dump(self, value, file):
            dumps.append(value)
            if (step, len(dumps)) in (("writing the model", 1), ("writing the training frame", 3)):
                die()
            pickle.dump(value, file)
            if (step, len(dumps)) == ("written", 4):
                die()

    class Shutil:
        def copytree(self, source, target):
            copied = []

            def copy(src, dst):
                copied.append(src)
                if step == "copying" and len(copied) == 3:
                    die()
                return shutil.copy2(src, dst)

            return shutil.copytree(source, target, copy_function=copy)

        def rmtree(self, path, **kw):
            if step == "tidying":
                die()
            return shutil.rmtree(path, **kw)

    register = refit_runner.update_models_collection

    def update_models_collection(model_id, data):
        if step == "registering":
            die()
        answer = register(model_id, data)
        if step == "registered":
            die()
        return answer

    class Retrains:
        def __getattr__(self, name):
            return getattr(real_db.retrain, name)

        def update_one(self, filter, update, **kw):
            result = real_db.retrain.update_one(filter, update, **kw)
            if step == "completed" and "modelId" in update["$set"]:
                die()
            return result

    class Database:
        name = real_db.name

        def __getitem__(self, name):
            return Retrains() if name == "retrain" else real_db[name]

        def __getattr__(self, name):
            return self[name]

    bundle_slot.db = real_db
    refit_runner.pickle = Pickle()
    refit_runner.shutil = Shutil()
    refit_runner.update_models_collection = update_models_collection
    refit_runner.db = Database()

    logger = logging.getLogger("killed retraining")
    record = real_db.models.find_one({"_id": DEPLOYED_ID})
    settings = {"overwriteModel": overwrite, "source": "file", "retrainType": "refit", "mergeData": False}
    result = refit_runner.Retrain(logger, record, settings).retrain_model({"filePath": "fresh.csv"})
    print("the run ended without being killed:", result if isinstance(result, str) else result[:3], file=sys.stderr)
    return 3


def serve():
    import app.modules.utils.refit_runner  # noqa: F401  (loaded once, before the forks)

    print("ready", flush=True)
    for line in sys.stdin:
        step, overwrite, folder = line.rstrip("\n").split("\t")
        pid = os.fork()
        if pid == 0:
            code = 4
            try:
                os.chdir(folder)
                code = run(step, overwrite == "1")
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), flush=True)


if __name__ == "__main__":
    serve()
