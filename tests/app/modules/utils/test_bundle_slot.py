"""Model registry, bundle import and model removal against the test MongoDB-wire server."""
import io
import json
import logging
import os
import subprocess
import sys
import tarfile
import time
import zipfile
from pathlib import Path

import pymongo
import pytest

LOGGER = "Lumora bundle slot "
REPO = Path(__file__).resolve().parents[4]

CONFIG = {"modelId": "m-001", "metaDataFilePath": "meta.json", "algoType": "classification",
          "shared": "from config"}
METADATA = {"shared": "from metadata", "classNames": ["no", "yes"], "isMultilabel": False,
            "confusionMatrixFilename": "cm.txt", "depVariable": "churn", "modelName": "replaced"}
MATRIX = "[[5, 1], [2, 7]]\nsecond line\n"


def bundle_files(config=CONFIG, metadata=METADATA):
    return {"config.json": json.dumps(config), "meta.json": json.dumps(metadata),
            "cm.txt": MATRIX, "model/model.pkl": b"\x80\x04N."}


def write_bundle(path, files, extra=(), method=zipfile.ZIP_DEFLATED):
    """An archive of `files` (name -> text or bytes) of the kind its name ends with; `extra`
    are (TarInfo or ZipInfo, data) members added as they are; `method`: a zip's compression."""
    def data(value):
        return value.encode() if isinstance(value, str) else value

    if path.name.lower().endswith(".zip"):
        with zipfile.ZipFile(path, "w", method) as z:
            for name, value in files.items():
                z.writestr(name, data(value))
            for info, value in extra:
                z.writestr(info, value)
        return path
    mode = {"gz": "w:gz", "tgz": "w:gz", "bz2": "w:bz2", "xz": "w:xz"}[path.name.lower().rsplit(".", 1)[1]]
    with tarfile.open(path, mode) as t:
        root = tarfile.TarInfo(".")                     # as `tar -C folder -czf x.tgz .` writes it
        root.type = tarfile.DIRTYPE
        t.addfile(root)
        for name, value in files.items():
            info = tarfile.TarInfo("./" + name)
            info.size = len(data(value))
            t.addfile(info, io.BytesIO(data(value)))
        for info, value in extra:
            t.addfile(info, io.BytesIO(value) if value else None)
    return path


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models").mkdir()
    return tmp_path


@pytest.fixture
def slot(db, workdir, caplog):
    for name in ("models", "retrain", "scheduler"):
        db[name].delete_many({})
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    import app.modules.utils.bundle_slot as module
    return module


def logged(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


# --- bundle import ----------------------------------------------------------------------

@pytest.mark.parametrize("extension, folder_suffix",
                         [(".zip", ""), (".ZIP", ""), (".tar.gz", ".tar"), (".tgz", ""),
                          (".tar.bz2", ".tar"), (".TAR.XZ", ".TAR")])
def test_import_of_each_archive_kind(slot, db, workdir, caplog, extension, folder_suffix):
    entry = "m7-churn model-r3" + extension
    write_bundle(workdir / "models" / entry, bundle_files())
    (workdir / "models" / "an older model-x-1").mkdir()          # folders are skipped
    before = int(time.time())
    assert slot.extract_file("models") == "Model has been extracted"
    after = int(time.time())

    folder = "m7-churn model-r3" + folder_suffix
    assert not (workdir / "models" / entry).exists()
    assert (workdir / "models" / folder / "model" / "model.pkl").read_bytes() == b"\x80\x04N."
    record = db.models.find_one()
    name, _, seconds = record["modelName"].rpartition("-")
    assert name == "churn model" and before <= int(seconds) <= after
    assert record["_id"] == "m-001" and "modelId" not in record
    assert (record["modelDir"], record["parentModelId"]) == (folder, None)
    assert record["shared"] == "from metadata" and record["metaDataFilePath"] == "meta.json"
    # registered first, the archive deleted after; the root member "." passes without a word
    assert logged(caplog) == [f"Zip file to be extracted: {entry}",
                              f"Updated models info: {folder}",
                              f" Removing zip file from models dir {entry}"]

    shown = slot.get_model(folder)
    assert shown["name"] == record["modelName"] and shown["modelId"] == "m-001"
    assert shown["classificationType"] == "binary"
    assert shown["confusionMatrix"] == "[[5, 1], [2, 7]]\n" and "confusionMatrixFilename" not in shown
    assert slot.get_model(folder, get_details=True) == record


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def refused(slot, caplog, *entries):
    """extract_file's error, checked to name each archive given and to have logged it."""
    with pytest.raises(RuntimeError) as caught:
        slot.extract_file("models")
    text = str(caught.value)
    assert text.startswith("Not every file in 'models' was imported")
    named = [line.split(": ", 1)[0] for line in text.splitlines()[1:]]
    assert named == [f"- {entry!r}" for entry in entries]
    errors = logged(caplog, logging.ERROR)
    for entry in entries:
        assert any(e.startswith(f"The archive {entry!r} was not imported: ") for e in errors)
    return text


def test_an_archive_over_a_deployed_folder_is_refused_and_kept(slot, db, workdir, caplog):
    write_bundle(workdir / "models" / "a-first-1.zip", bundle_files())
    slot.extract_file("models")
    deployed = db.models.find_one()
    changed = {**bundle_files(config={**CONFIG, "modelId": "m-002"}), "model/model.pkl": b"replaced"}
    write_bundle(workdir / "models" / "a-first-1.zip", changed)
    text = refused(slot, caplog, "a-first-1.zip")
    assert "The model folder 'a-first-1' already exists in 'models'" in text
    assert (workdir / "models" / "a-first-1" / "model" / "model.pkl").read_bytes() == b"\x80\x04N."
    assert (workdir / "models" / "a-first-1.zip").exists()
    assert list(db.models.find()) == [deployed]


def test_an_archive_over_a_link_is_refused(slot, workdir, caplog):
    outside = workdir / "outside"
    outside.mkdir()
    (workdir / "models" / "l-inked-1").symlink_to(outside)
    write_bundle(workdir / "models" / "l-inked-1.tgz", bundle_files())
    assert "already exists" in refused(slot, caplog, "l-inked-1.tgz")
    assert list(outside.iterdir()) == [] and (workdir / "models" / "l-inked-1").is_symlink()


def refused_write(slot, monkeypatch):
    monkeypatch.setattr(slot, "update_models_collection", lambda *a: "connection refused")


@pytest.mark.parametrize("name, files, spoil, reason", [
    ("a-b-c.zip", {"meta.json": "{}"}, None, "No such file or directory: 'models/a-b-c/config.json'"),
    ("w-rite-1.tgz", bundle_files(), refused_write,
     "The model folder 'w-rite-1' was not registered: connection refused"),
    ("n-o-id.zip", bundle_files(config={"metaDataFilePath": "meta.json"}), None,
     "No model id was given, and the model folder 'n-o-id' (config.json and its metadata file) "
     "has no 'modelId'."),
    # a folder named otherwise than the archive is not taken for the bundle itself
    ("o-ther-1.zip", {"export/" + k: v for k, v in bundle_files().items()}, None, "config.json"),
])
def test_a_bundle_whose_registration_fails_is_kept(slot, db, workdir, caplog, monkeypatch,
                                                   name, files, spoil, reason):
    write_bundle(workdir / "models" / name, files)
    if spoil:
        spoil(slot, monkeypatch)
    text = refused(slot, caplog, name)
    assert reason in text
    assert files_under(workdir / "models") == [name]          # the archive stays, its folder is gone
    assert db.models.count_documents({}) == 0


@pytest.mark.parametrize("name", ["tips_model.zip", "tips-model.tgz"])
def test_a_badly_named_bundle_is_refused_before_unpacking(slot, workdir, caplog, name):
    # not even a readable archive: the name alone decides, before anything is opened
    (workdir / "models" / name).write_bytes(b"not an archive")
    text = refused(slot, caplog, name)
    stem = name.rsplit(".", 1)[0]
    assert f"The folder name '{stem}' cannot be registered: a model folder is named prefix" in text
    assert "at least two" in text
    assert files_under(workdir / "models") == [name]


def test_a_long_bundle_name_is_quoted_cut_short(slot, workdir, caplog):
    name = "m" * 200 + ".zip"
    (workdir / "models" / name).write_bytes(b"not an archive")
    with pytest.raises(RuntimeError) as caught:
        slot.extract_file("models")
    text = str(caught.value)
    cut = "'" + "m" * 56 + "..."
    assert text == ("Not every file in 'models' was imported; each one named here stays in place:\n"
                    f"- {cut}: The folder name {cut} cannot be registered: a model folder is named prefix, \"-\", "
                    "model name, \"-\", suffix (at least two \"-\"; the model name lies between the first and "
                    "the last \"-\").")
    assert f"The archive {cut} was not imported: The folder name {cut} cannot be registered" in caplog.text
    assert files_under(workdir / "models") == [name]


@pytest.mark.parametrize("name, inner, folder", [
    ("z-ipped-1.zip", "z-ipped-1", "z-ipped-1"),
    ("t-arred-1.tar.gz", "t-arred-1", "t-arred-1.tar"),          # named like the archive
    ("t-arred-2.tar.gz", "t-arred-2.tar", "t-arred-2.tar"),      # named like the model folder
])
def test_a_bundle_packed_with_its_folder(slot, db, workdir, caplog, name, inner, folder):
    files = {f"{inner}/{k}": v for k, v in bundle_files().items()}
    if name.endswith(".zip"):
        extra = [(zipfile.ZipInfo(f"{inner}/"), b"")]            # `zip -r` lists the folder itself
    else:
        extra = [(tar_member(f"./{inner}", tarfile.DIRTYPE), None)]
    write_bundle(workdir / "models" / name, files, extra)
    assert slot.extract_file("models") == "Model has been extracted"
    assert os.listdir(workdir / "models") == [folder]
    assert files_under(workdir / "models" / folder) == ["cm.txt", "config.json", "meta.json", "model",
                                                        "model/model.pkl"]
    assert db.models.find_one()["modelDir"] == folder
    assert logged(caplog, logging.WARNING) == [f" Removing zip file from models dir {name}"]


class LostAnswer:
    """The database as bundle_slot sees it, with the answer of the registration write lost:
    `models.update_one` is applied on the server (or not: `applied`) and answered with
    AutoReconnect. After that (from the start with `lost`), reads of `models` fail too
    unless `read_back`."""

    def __init__(self, real, applied, read_back, lost=False):
        self.real, self.applied, self.read_back, self.lost = real, applied, read_back, lost

    def __getattr__(self, name):
        return self if name == "models" else getattr(self.real, name)

    def update_one(self, *args, **kwargs):
        if self.applied:
            self.real.models.update_one(*args, **kwargs)
        self.lost = True
        raise pymongo.errors.AutoReconnect("connection lost after the write")

    def find_one(self, *args, **kwargs):
        if self.lost and not self.read_back:
            raise pymongo.errors.AutoReconnect("connection lost")
        return self.real.models.find_one(*args, **kwargs)


def assert_records_name_folders(db, workdir):
    for record in db.models.find():
        assert (workdir / "models" / record["modelDir"] / "config.json").is_file(), record


@pytest.mark.parametrize("applied", [True, False], ids=["applied", "not applied"])
def test_a_lost_registration_answer_is_decided_by_the_record(slot, db, workdir, caplog, monkeypatch, applied):
    write_bundle(workdir / "models" / "l-ost-1.zip", bundle_files())
    monkeypatch.setattr(slot, "db", LostAnswer(db, applied, read_back=True))
    if applied:                       # registered: the folder stays, the archive goes
        assert slot.extract_file("models") == "Model has been extracted"
        assert files_under(workdir / "models")[0] == "l-ost-1" and db.models.find_one()["modelDir"] == "l-ost-1"
        assert any("answered an error, but the model record was written" in m
                   for m in logged(caplog, logging.WARNING))
    else:                             # not registered: the archive stays, the folder goes
        text = refused(slot, caplog, "l-ost-1.zip")
        assert "The model folder 'l-ost-1' was not registered: connection lost after the write" in text
        assert files_under(workdir / "models") == ["l-ost-1.zip"] and db.models.count_documents({}) == 0
    assert_records_name_folders(db, workdir)


@pytest.mark.parametrize("applied", [True, False], ids=["applied", "not applied"])
def test_an_unread_registration_is_settled_by_the_next_import(slot, db, workdir, caplog, monkeypatch, applied):
    write_bundle(workdir / "models" / "u-nread-1.zip", bundle_files())
    with monkeypatch.context() as patch:
        patch.setattr(slot, "db", LostAnswer(db, applied, read_back=False))
        text = refused(slot, caplog, "u-nread-1.zip")
    assert ("The registration of the model folder 'u-nread-1' answered 'connection lost after the write', and the "
            "model record could not be read back (connection lost): whether it was registered is not known; the "
            "folder and the archive stay, and the next import settles them by the model record.") in text
    models = workdir / "models"
    assert (models / "u-nread-1" / "config.json").is_file() and (models / "u-nread-1.zip").is_file()
    assert os.listdir(models / ".importing") == ["u-nread-1.json"]
    assert_records_name_folders(db, workdir)
    first = db.models.find_one()
    assert (first is not None) == applied

    with monkeypatch.context() as patch:          # the database still away: nothing is touched
        patch.setattr(slot, "db", LostAnswer(db, applied, read_back=False, lost=True))
        text = refused(slot, caplog, "u-nread-1.zip")
    assert "'u-nread-1.zip': its earlier registration is not settled yet: the model record could not be read" in text
    assert os.listdir(models / ".importing") == ["u-nread-1.json"] and (models / "u-nread-1.zip").is_file()

    assert slot.extract_file("models") == "Model has been extracted"
    assert os.listdir(models) == ["u-nread-1"]
    record = db.models.find_one()
    assert record["modelDir"] == "u-nread-1" and db.models.count_documents({}) == 1
    if applied:                                   # the record that landed is the one kept
        assert record == first
    assert_records_name_folders(db, workdir)


@pytest.mark.parametrize("owner, imported", [("m-001", True), ("m-other", False)])
def test_a_record_naming_the_missing_folder(slot, db, workdir, caplog, owner, imported):
    db.models.insert_one({"_id": owner, "modelDir": "a-gain-1", "modelName": "gain-1", "algoType": "old"})
    write_bundle(workdir / "models" / "a-gain-1.zip", bundle_files())
    if imported:                      # registered from this bundle before: imported again
        assert slot.extract_file("models") == "Model has been extracted"
        record = db.models.find_one()
        assert record["algoType"] == "classification" and record["modelName"] != "gain-1"
        assert files_under(workdir / "models")[0] == "a-gain-1"
    else:                             # another model's record: refused, as every time
        assert "A model record names the folder 'a-gain-1' already" in refused(slot, caplog, "a-gain-1.zip")
        assert files_under(workdir / "models") == ["a-gain-1.zip"]
        assert db.models.find_one()["algoType"] == "old"


@pytest.mark.parametrize("applied, read_back, outcome", [
    (True, True, None), (False, True, "The model folder 'c-fg-1' was not registered: connection lost"),
    (True, False, "whether it was registered is not known"),
])
def test_create_model_config_with_a_lost_answer(slot, db, workdir, monkeypatch, applied, read_back, outcome):
    model_folder(workdir, "c-fg-1")
    monkeypatch.setattr(slot, "db", LostAnswer(db, applied, read_back))
    if outcome is None:
        assert slot.create_model_config("c-fg-1").startswith("fg-")
    else:
        with pytest.raises(RuntimeError, match=outcome):
            slot.create_model_config("c-fg-1")
    assert db.models.count_documents({}) == int(applied)


def test_a_mixed_folder_imports_what_it_can(slot, db, workdir, caplog):
    write_bundle(workdir / "models" / "g-ood-1.zip", bundle_files())
    write_bundle(workdir / "models" / "badname.zip", bundle_files())
    write_bundle(workdir / "models" / "n-o-config-1.tgz", {"meta.json": "{}"})
    text = refused(slot, caplog, "badname.zip", "n-o-config-1.tgz")
    assert "'badname.zip': The folder name 'badname' cannot be registered" in text
    assert "'n-o-config-1.tgz': [Errno 2] No such file or directory" in text
    assert sorted(os.listdir(workdir / "models")) == ["badname.zip", "g-ood-1", "n-o-config-1.tgz"]
    assert db.models.find_one()["modelDir"] == "g-ood-1"


@pytest.mark.parametrize("kind", ["zip", "tgz"])
@pytest.mark.parametrize("setting, value, extra", [
    ("ORVALIS_BUNDLE_MAX_BYTES", "4000", {"data.bin": os.urandom(5000)}),
    ("ORVALIS_BUNDLE_MAX_MEMBERS", "4", {"more.txt": "x"}),
    ("ORVALIS_BUNDLE_MAX_RATIO", "2", {"zeros.bin": bytes(1 << 15)}),
])
def test_an_archive_past_an_unpack_limit_is_refused(slot, db, workdir, caplog, monkeypatch,
                                                    kind, setting, value, extra):
    monkeypatch.setenv(setting, value)
    name = f"b-omb-1.{kind}"
    write_bundle(workdir / "models" / name, {**bundle_files(), **extra})
    text = refused(slot, caplog, name)
    assert f"The archive '{name}' " in text and f"past the limit {setting}; it is not imported." in text
    assert files_under(workdir / "models") == [name]           # partial folder removed, archive kept
    assert db.models.count_documents({}) == 0

    monkeypatch.delenv(setting)                                 # the default lets it through
    assert slot.extract_file("models") == "Model has been extracted"
    assert files_under(workdir / "models" / "b-omb-1")[0] == "cm.txt"


ZIP_METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2,
               "lzma": zipfile.ZIP_LZMA}


@pytest.mark.parametrize("method", ZIP_METHODS)
def test_zip_members_of_each_compression_method(slot, workdir, method):
    weights = os.urandom(1 << 16) * 40                          # several pieces of output
    write_bundle(workdir / "models" / "z-ipped-1.zip", {**bundle_files(), "model/weights.bin": weights},
                 method=ZIP_METHODS[method])
    assert slot.extract_file("models") == "Model has been extracted"
    folder = workdir / "models" / "z-ipped-1"
    assert (folder / "model" / "weights.bin").read_bytes() == weights
    assert (folder / "cm.txt").read_text() == MATRIX


def patch_zip_member(path, name, **fields):
    """Rewrites fields of the member `name` in its local and its central header: `flags`,
    `method`, `crc`, `size` (the size it unpacks to)."""
    local_at = {"flags": (6, 2), "method": (8, 2), "crc": (14, 4), "size": (22, 4)}
    central_at = {"flags": (8, 2), "method": (10, 2), "crc": (16, 4), "size": (24, 4)}
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        local = z.getinfo(name).header_offset
    central = data.find(b"PK\x01\x02")
    while data[central + 46:central + 46 + int.from_bytes(data[central + 28:central + 30], "little")] != name.encode():
        central = data.find(b"PK\x01\x02", central + 4)
    for field, value in fields.items():
        for start, (offset, width) in ((local, local_at[field]), (central, central_at[field])):
            data[start + offset:start + offset + width] = value.to_bytes(width, "little")
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("fields, reason", [
    ({"method": 9}, "holds the member 'model/model.pkl' compressed by method 9 (Deflate64), which the import "
                    "cannot unpack within its limits (it unpacks stored, deflate, bzip2 and LZMA members)"),
    ({"method": 93}, "holds the member 'model/model.pkl' compressed by method 93 (Zstandard)"),
    ({"flags": 1}, "holds the encrypted member 'model/model.pkl', which the import cannot read"),
    ({"crc": 7}, "is damaged: its member 'model/model.pkl' does not unpack to the 4 bytes and the checksum"),
    ({"size": 9}, "is damaged: its member 'model/model.pkl' does not unpack to the 9 bytes and the checksum"),
    ({"size": 2}, "is damaged: its member 'model/model.pkl' unpacks to more than the 2 bytes the archive lists"),
])
def test_a_zip_member_that_cannot_be_read_as_listed_is_refused(slot, db, workdir, caplog, fields, reason):
    archive = write_bundle(workdir / "models" / "z-ip-1.zip", bundle_files(), method=zipfile.ZIP_STORED)
    patch_zip_member(archive, "model/model.pkl", **fields)
    text = refused(slot, caplog, "z-ip-1.zip")
    assert f"'z-ip-1.zip': The archive 'z-ip-1.zip' {reason}" in text
    assert text.endswith("; it is not imported.")
    assert files_under(workdir / "models") == ["z-ip-1.zip"]
    assert db.models.count_documents({}) == 0


# The child's own peak: its memory map's high-water mark. (ru_maxrss of getrusage would also
# count the peak of the pytest process it was forked from, which exec carries over.)
PEAK_MEMORY = """
import json, re
from app.modules.utils.bundle_slot import extract_file
try:
    extract_file("models")
    error = None
except RuntimeError as failure:
    error = str(failure)
with open("/proc/self/status") as status:
    peak = int(re.search(r"VmHWM:\\s*(\\d+) kB", status.read()).group(1)) * 1024
print(json.dumps({"error": error, "peak": peak}))
"""


@pytest.fixture(scope="session")
def understated_members(tmp_path_factory):
    """Zip bundles whose member "model/zeros.bin" unpacks to 256 MiB while its headers list
    64 bytes, one a method whose decompressor zipfile runs unbounded."""
    folder = tmp_path_factory.mktemp("understated")
    made = {}
    for method in ("bzip2", "lzma"):
        archive = write_bundle(folder / f"u-{method}-1.zip", bundle_files(), method=ZIP_METHODS[method])
        with zipfile.ZipFile(archive, "a") as z:
            info = zipfile.ZipInfo("model/zeros.bin")
            info.compress_type = ZIP_METHODS[method]
            with z.open(info, "w") as member:
                block = bytes(1 << 20)
                for _ in range(256):
                    member.write(block)
        patch_zip_member(archive, "model/zeros.bin", size=64)
        made[method] = archive
    return made


@pytest.mark.parametrize("method", ["bzip2", "lzma"])
def test_a_zip_member_that_understates_its_size_is_refused_in_little_memory(mongo_server, vault, db, tmp_path,
                                                                             understated_members, method):
    db.models.delete_many({})
    archive = understated_members[method]
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / archive.name).write_bytes(archive.read_bytes())
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVALIS_BUNDLE_")}   # the default limits
    env.update(MONGODB_HOSTNAME=mongo_server.host, MONGODB_PORT=str(mongo_server.port))
    out = subprocess.run([sys.executable, "-c", PEAK_MEMORY], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["peak"] < 200 * 1024 * 1024, result
    assert (f"The archive {archive.name!r} is damaged: its member 'model/zeros.bin' unpacks to more than the "
            "64 bytes the archive lists for it; it is not imported.") in result["error"]
    assert files_under(tmp_path / "models") == [archive.name]
    assert db.models.count_documents({}) == 0


@pytest.mark.parametrize("setting, value", [("ORVALIS_BUNDLE_MAX_BYTES", "lots"), ("ORVALIS_BUNDLE_MAX_BYTES", "0"),
                                            ("ORVALIS_BUNDLE_MAX_MEMBERS", "2.5"),
                                            ("ORVALIS_BUNDLE_MAX_RATIO", "-1"), ("ORVALIS_BUNDLE_MAX_RATIO", "nan")])
def test_an_unusable_limit_setting_is_named(slot, workdir, monkeypatch, setting, value):
    monkeypatch.setenv(setting, value)
    write_bundle(workdir / "models" / "s-etting-1.zip", bundle_files())
    with pytest.raises(ValueError, match=f"^The setting {setting} must be a (whole )?number above 0, not '{value}'.$"):
        slot.extract_file("models")
    assert files_under(workdir / "models") == ["s-etting-1.zip"]


@pytest.mark.parametrize("stray", ["README.txt", "NOTES"])
def test_a_file_that_is_no_archive_stays_and_the_archives_are_imported(slot, db, workdir, caplog, stray):
    write_bundle(workdir / "models" / "A-first-1.zip", bundle_files())
    (workdir / "models" / stray).write_text("how to deploy")
    write_bundle(workdir / "models" / "Z-last-1.tgz", bundle_files(config={**CONFIG, "modelId": "m-002"}))
    with pytest.raises(RuntimeError) as caught:
        slot.extract_file("models")
    assert str(caught.value) == (
        "Not every file in 'models' was imported; each one named here stays in place:\n"
        f"- {stray!r}: Unknown file format {stray}: an archive's name ends in .zip, .gz, .tgz, .xz or .bz2")
    assert sorted(os.listdir(workdir / "models")) == ["A-first-1", stray, "Z-last-1"]
    assert (workdir / "models" / stray).read_text() == "how to deploy"
    assert sorted(r["modelDir"] for r in db.models.find()) == ["A-first-1", "Z-last-1"]
    assert f"Unknown file format {stray}" in logged(caplog, logging.WARNING)


@pytest.mark.parametrize("entry", ["x-y-z.gz", "x-y-z.tgz"])
def test_a_compressed_file_that_is_no_tar_archive(slot, workdir, caplog, entry):
    (workdir / "models" / entry).write_bytes(b"plain")
    refused(slot, caplog, entry)
    assert files_under(workdir / "models") == [entry]


@pytest.mark.parametrize("entry", [".zip", "..zip", "...zip"])
def test_an_archive_that_names_no_model_folder(slot, workdir, entry):
    write_bundle(workdir / "models" / entry, bundle_files())
    with pytest.raises(RuntimeError, match="names no model folder"):
        slot.extract_file("models")
    assert sorted(p.name for p in workdir.rglob("*")) == sorted(["models", entry])


def tar_member(name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, target
    return info


def zip_member(name, mode):
    info = zipfile.ZipInfo(name)
    info.external_attr = mode << 16
    return info


HOSTILE = {
    "zip": [(zipfile.ZipInfo("../escaped.txt"), b"x"), (zipfile.ZipInfo("/abs-escaped.txt"), b"x"),
            (zip_member("link", 0o120777), b"../outside"), (zip_member("dev", 0o020644), b"")],
    "tgz": [(tar_member("../escaped.txt", tarfile.REGTYPE), b""),
               (tar_member("/abs-escaped.txt", tarfile.REGTYPE), b""),
               (tar_member("link", tarfile.SYMTYPE, "../../outside"), None),
               (tar_member("hard", tarfile.LNKTYPE, "/etc/passwd"), None),
               (tar_member("dev", tarfile.CHRTYPE), None),
               (tar_member("pipe", tarfile.FIFOTYPE), None)],
}


@pytest.mark.parametrize("kind", ["zip", "tgz"])
def test_hostile_members_are_not_written(slot, db, workdir, caplog, kind):
    outside = workdir / "outside"
    outside.mkdir()
    folder = workdir / "models" / "h-ostile-1"
    write_bundle(workdir / "models" / f"h-ostile-1.{kind}", bundle_files(), HOSTILE[kind])
    slot.extract_file("models")

    assert list(outside.iterdir()) == [] and not Path("/abs-escaped.txt").exists()
    elsewhere = sorted(str(p.relative_to(workdir)) for p in workdir.rglob("*")
                       if p != folder and folder not in p.parents)
    assert elsewhere == ["models", "outside"]
    written = sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))
    assert written == ["cm.txt", "config.json", "meta.json", "model", "model/model.pkl"]
    assert db.models.find_one()["_id"] == "m-001"
    skipped = [m for m in logged(caplog, logging.WARNING) if m.startswith("Archive member skipped")]
    assert len(skipped) == len(HOSTILE[kind])


def test_the_command_imports_the_models_folder(mongo_server, vault, db, tmp_path):
    db.models.delete_many({})
    (tmp_path / "models").mkdir()
    write_bundle(tmp_path / "models" / "c-cmd model-1.tgz", bundle_files())
    (tmp_path / "models" / "README.txt").write_text("bundles go here")
    env = dict(os.environ, MONGODB_HOSTNAME=mongo_server.host, MONGODB_PORT=str(mongo_server.port))
    out = subprocess.run([sys.executable, str(REPO / "tools" / "import_models.py")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    # its own lines and the summary: no debug records of the database client, no traceback
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        "INFO:Orvalis Lumora:Database connection has been established!!!",
        "WARNING:Lumora bundle slot :Unknown file format README.txt",
        "INFO:Lumora bundle slot :Zip file to be extracted: c-cmd model-1.tgz",
        "INFO:Lumora bundle slot :Updated models info: c-cmd model-1",
        "WARNING:Lumora bundle slot : Removing zip file from models dir c-cmd model-1.tgz",
        "Not every file in 'models' was imported; each one named here stays in place:",
        "- 'README.txt': Unknown file format README.txt: an archive's name ends in .zip, .gz, .tgz, .xz or .bz2",
    ], out.stderr
    assert db.models.find_one({"_id": "m-001"})["modelDir"] == "c-cmd model-1"
    assert sorted(os.listdir(tmp_path / "models")) == ["README.txt", "c-cmd model-1"]


# --- registering a folder ---------------------------------------------------------------

def model_folder(workdir, name, config=CONFIG, metadata=METADATA):
    folder = workdir / "models" / name
    folder.mkdir()
    for file, text in bundle_files(config, metadata).items():
        if "/" not in file:
            (folder / file).write_text(text)
    return folder


@pytest.mark.parametrize("folder, model_name", [("x-my-model-1", "my-model"), ("p-q-r", "q")])
def test_create_model_config_names_and_ids(slot, db, workdir, folder, model_name):
    model_folder(workdir, folder)
    new_name = slot.create_model_config(folder, "given-id", parent_model_id="parent-7")
    assert new_name.rpartition("-")[0] == model_name
    record = db.models.find_one()
    assert record["_id"] == "given-id" and record["modelId"] == "m-001"      # kept as a key
    assert (record["parentModelId"], record["modelName"], record["modelDir"]) == ("parent-7", new_name, folder)


@pytest.mark.parametrize(
    "folder, config, error",
    [
        ("a-b", CONFIG, ValueError),                                          # one "-"
        ("ab", CONFIG, ValueError),
        ("../a-b-c", CONFIG, ValueError),                                     # not one folder name
        ("s-ub/a-b", CONFIG, ValueError),
        ("k-e-y", {"modelId": "m"}, KeyError),                                # no metaDataFilePath
        ("n-o-id", {"metaDataFilePath": "meta.json"}, KeyError),              # no model id
        ("o-p-id", {**CONFIG, "modelId": {"$ne": None}}, TypeError),          # an id that is no text
        ("w-rite-1", {**CONFIG, "$where": "1"}, RuntimeError),                # the write is refused
    ],
)
def test_create_model_config_failures_are_raised(slot, db, workdir, folder, config, error):
    if "/" not in folder and folder.count("-") >= 2:
        model_folder(workdir, folder, config=config)
    with pytest.raises(error) as caught:
        slot.create_model_config(folder)
    if folder.count("-") < 2:                                                 # the rule in words
        assert str(caught.value) == (
            f"The folder name '{folder}' cannot be registered: a model folder is named prefix, \"-\", "
            "model name, \"-\", suffix (at least two \"-\"; the model name lies between the first and "
            "the last \"-\").")
    assert db.models.count_documents({}) == 0


def test_create_model_config_reports_missing_files(slot, db, workdir, caplog):
    assert "No such file" in slot.create_model_config("n-o-folder")
    model_folder(workdir, "m-eta-1", config={**CONFIG, "metaDataFilePath": "../m-eta-1/meta.json"})
    assert "inside the model folder" in slot.create_model_config("m-eta-1")
    errors = logged(caplog, logging.ERROR)
    assert len(errors) == 2 and all(e.startswith("file does not exist: ") for e in errors)
    assert db.models.count_documents({}) == 0

    model_folder(workdir, "b-ad-json", config=CONFIG).joinpath("meta.json").write_text("{no json")
    with pytest.raises(json.JSONDecodeError):
        slot.create_model_config("b-ad-json")


# --- registry reads and writes ----------------------------------------------------------

def test_update_models_collection(slot, db, caplog):
    assert slot.update_models_collection("id-1", {"modelDir": "d", "algoType": "x"}) == "Updated models info"
    assert db.models.find_one() == {"_id": "id-1", "modelDir": "d", "algoType": "x"}
    slot.update_models_collection("id-1", {"algoType": "y"})
    assert db.models.find_one() == {"_id": "id-1", "modelDir": "d", "algoType": "y"}
    for id_, data in (({"$ne": None}, {"a": 1}), ("id-1", {"$unset": {"modelDir": ""}})):
        caplog.clear()
        assert isinstance(slot.update_models_collection(id_, data), str)
        assert logged(caplog, logging.ERROR)[0].startswith("Error at updating collection: ")
    assert db.models.find_one() == {"_id": "id-1", "modelDir": "d", "algoType": "y"}


def test_listing(slot, db, caplog):
    assert slot.get_model() == []
    db.models.insert_one({"_id": "a", "modelDir": "d-a-1", "modelName": "a-1", "algoType": "regression",
                          "depVariable": "y", "secret": "not listed"})
    expected = [{"algoType": "regression", "depVariable": "y", "modelId": "a", "id": "d-a-1", "name": "a-1"}]
    assert slot.get_model() == slot.get_model(None, get_details=True) == expected
    db.models.insert_one({"_id": "b", "modelName": "b-1"})
    assert slot.get_model() == "'modelDir'"
    assert logged(caplog, logging.ERROR) == ["error at fetching model info: 'modelDir'"]


CLASSIFICATION = {"modelName": "c-1", "algoType": "classification", "classNames": ["a", "b"]}


@pytest.mark.parametrize(
    "stored, shown",
    [
        ({**CLASSIFICATION, "isMultilabel": True}, {"classificationType": "multilabel"}),
        ({**CLASSIFICATION, "classNames": ["a"]}, {"classificationType": "multiclass"}),
        ({**CLASSIFICATION, "classNames": ["a", "b", "c"]}, {"classificationType": "multiclass"}),
        ({**CLASSIFICATION, "confusionMatrixFilename": "cm.txt"},
         {"classificationType": "binary", "confusionMatrix": "[[5, 1], [2, 7]]\n"}),
        ({**CLASSIFICATION, "confusionMatrixFilename": "empty.txt"},
         {"classificationType": "binary", "confusionMatrix": ""}),
        ({"modelName": "r", "algoType": "regression", "confusionMatrixFilename": "cm.txt"},
         {"confusionMatrixFilename": "cm.txt"}),
        ({"modelName": "t", "algoType": "timeseries", "algorithm": "Prophet"}, {"exogVariables": []}),
        ({"modelName": "t", "algoType": "timeseries", "algorithm": "SARIMAX"}, {}),
        ({"modelName": "t", "algoType": "timeseries"}, {}),
    ],
)
def test_display_record(slot, db, workdir, stored, shown):
    folder = workdir / "models" / "d-isplay-1"
    folder.mkdir()
    (folder / "cm.txt").write_text(MATRIX)
    (folder / "empty.txt").write_text("")
    db.models.insert_one({"_id": "id-9", "modelDir": "d-isplay-1", "trainPipeFilePath": "hidden", **stored})
    expected = {k: v for k, v in stored.items() if k not in ("modelName", "confusionMatrixFilename")}
    expected.update(name=stored["modelName"], modelId="id-9", **shown)
    assert slot.get_model("d-isplay-1") == expected


@pytest.mark.parametrize(
    "stored, error",
    [
        ({"modelName": "c", "algoType": "classification"}, "'classNames'"),
        ({"algoType": "classification", "classNames": []}, "'modelName'"),
        ({"modelName": "c"}, "'algoType'"),
        ({**CLASSIFICATION, "confusionMatrixFilename": "missing.txt"}, "No such file"),
        ({**CLASSIFICATION, "confusionMatrixFilename": "../../outside.txt"}, "inside the model folder"),
        ({**CLASSIFICATION, "confusionMatrixFilename": "/etc/hostname"}, "inside the model folder"),
    ],
)
def test_display_record_failures(slot, db, workdir, caplog, stored, error):
    (workdir / "models" / "f-ail-1").mkdir()
    (workdir / "outside.txt").write_text("not to be shown")
    db.models.insert_one({"_id": "id-f", "modelDir": "f-ail-1", **stored})
    result = slot.get_model("f-ail-1")
    assert isinstance(result, str) and error in result
    assert logged(caplog, logging.ERROR) == ["error at fetching model info: " + result]


def test_reads_of_an_unknown_folder_and_refused_ids(slot, db, caplog):
    db.models.insert_one({"_id": "x", "modelDir": "d", "modelName": "n", "algoType": "a"})
    assert slot.get_model("other") is None and slot.get_model("other", True) is None
    assert "must be a text" in slot.get_model({"$ne": None})
    assert "must be a text" in slot.get_model({"$ne": None}, True)


# --- removal ----------------------------------------------------------------------------

def job_links(db, job_id="job-1"):
    return [link["taskId"] for link in db.scheduler.find_one({"_id": job_id})["task"]]


@pytest.fixture
def deployed(slot, db, workdir):
    """Model "m-1" in folder "r-emove-1" with two retraining records linked to a job, a
    second model with a retraining of its own."""
    (workdir / "models" / "r-emove-1" / "model").mkdir(parents=True)
    db.models.insert_many([{"_id": "m-1", "modelDir": "r-emove-1"}, {"_id": "m-2", "modelDir": "k-eep-1"}])
    db.retrain.insert_many([{"_id": "r-1", "modelId": "m-1", "jobId": "job-1"},
                            {"_id": "r-2", "modelId": "m-1", "jobId": "job-1"},
                            {"_id": "r-3", "modelId": "m-2", "jobId": "job-1"}])
    db.scheduler.insert_one({"_id": "job-1", "task": [{"taskId": t, "taskType": "retrain"}
                                                      for t in ("r-1", "r-2", "r-3")]})
    return workdir / "models" / "r-emove-1"


def test_removal_of_a_model(slot, db, deployed, caplog):
    assert slot.remove_model("r-emove-1") == ("Model has been removed", "success")
    assert [d["_id"] for d in db.models.find()] == ["m-2"]
    assert [d["_id"] for d in db.retrain.find()] == ["r-3"]
    assert job_links(db) == ["r-1", "r-3"]            # only the last retraining is detached
    assert not deployed.exists() and deployed.parent.is_dir()
    assert logged(caplog, logging.INFO)[-1] == "Model r-emove-1 has been removed."


def test_removal_without_retraining_records_or_folder(slot, db, deployed):
    db.retrain.delete_many({"modelId": "m-1"})
    db.models.insert_one({"_id": "m-3", "modelDir": "n-o-folder"})
    assert slot.remove_model("n-o-folder") == ("Model has been removed", "success")
    assert slot.remove_model("n-o-folder") == ("Model has been removed", "success")    # a second time
    assert sorted(d["_id"] for d in db.models.find()) == ["m-1", "m-2"]
    assert [d["_id"] for d in db.retrain.find()] == ["r-3"] and job_links(db) == ["r-1", "r-2", "r-3"]


def test_two_records_of_one_folder(slot, db, deployed):
    db.models.insert_one({"_id": "m-1b", "modelDir": "r-emove-1"})
    last = [d["_id"] for d in db.models.find({"modelDir": "r-emove-1"})][-1]
    slot.remove_model("r-emove-1")
    assert db.models.count_documents({"modelDir": "r-emove-1"}) == 1
    assert db.models.count_documents({"_id": last}) == 0
    assert not deployed.exists()


@pytest.mark.parametrize("model_dir", ["", ".", "..", "r-emove-1/model", "../outside"])
def test_removal_deletes_only_a_folder_directly_inside_models(slot, deployed, workdir, model_dir):
    (workdir / "outside").mkdir()
    assert slot.remove_model(model_dir) == ("Model has been removed", "success")
    assert (deployed / "model").is_dir() and (workdir / "outside").is_dir()


def test_removal_failures(slot, db, deployed, monkeypatch, caplog):
    assert slot.remove_model({"$ne": None})[1] == "failed"
    assert db.models.count_documents({}) == 2
    monkeypatch.setitem(sys.modules, "app.modules.utils.task", None)        # the service cannot load
    message, status = slot.remove_model("r-emove-1")
    assert status == "failed" and "app.modules.utils.task" in message
    assert logged(caplog, logging.ERROR)[-1] == "error at removing model: " + message
    assert db.models.count_documents({"_id": "m-1"}) == 0                  # done before the failure
    assert db.retrain.count_documents({"modelId": "m-1"}) == 2 and deployed.exists()
