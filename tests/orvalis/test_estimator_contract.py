"""scikit-learn's estimator contract, for every transformer of the table in contract_cases:
`clone` gives equal output; `set_params(**get_params())` leaves the output unchanged;
`set_params` of a changed setting gives the output of a new object built with it, also on
a transformer fitted before; a pickle round trip gives equal output; a frame with every
column given twice is refused.

A check that a step fails on purpose (what it keeps on refit, an input it never reads) is
declared in KNOWN_FAILURES with the reason and runs as a strict xfail: a check that starts
to pass shows up.
"""
import pickle

import nltk
import numpy as np
import pandas as pd
import psycopg2
import pytest
from sklearn.base import clone

from tests.orvalis import contract_cases
from tests.orvalis.contract_cases import CASES, LOG, SQL_TABLE, Env

# (test, case, change) -> why the step fails that check on purpose
KNOWN_FAILURES = {
    ("refit", "outliers", "features"): "a refit keeps the records of the columns fitted before, and "
                                       "transform still handles them",
    ("duplicates", "sql", None): "the SQL source step never reads the frame it is given; repeated names in "
                                 "its query's result are refused (see test_duplicate_columns)",
}


@pytest.fixture(scope="module")
def env(tmp_path_factory, request):
    # The text-vector step wants NLTK's stop words when it loads: a small corpus of our own.
    corpus = tmp_path_factory.mktemp("nltk_data")
    words = corpus / "corpora" / "stopwords"
    words.mkdir(parents=True)
    (words / "english").write_text("the\na\nand\n", encoding="utf8")
    servers = []

    def sql_server():
        if not servers:
            server = request.getfixturevalue("postgres_server")
            connection = psycopg2.connect(host=server.host, port=server.port, user=server.user,
                                          password=server.password, database=server.database)
            try:
                cursor = connection.cursor()
                cursor.execute(f"DROP TABLE IF EXISTS {SQL_TABLE}")
                cursor.execute(f"CREATE TABLE {SQL_TABLE} (id INTEGER, total_bill DOUBLE PRECISION, "
                               "tip DOUBLE PRECISION, sex VARCHAR(10), day VARCHAR(5), size INTEGER)")
                rows = contract_cases.tips()
                cursor.executemany(f"INSERT INTO {SQL_TABLE} VALUES (%s, %s, %s, %s, %s, %s)", [
                    (int(i), float(r.total_bill), float(r.tip), r.sex, r.day, int(r.size))
                    for i, r in rows.iterrows()])
                connection.commit()
            finally:
                connection.close()
            servers.append(server)
        return servers[0]

    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("NLTK_DATA", str(corpus))
        mp.setattr(nltk.data, "path", [str(corpus)] + list(nltk.data.path))
        mp.setenv("ORVALIS_CIPHER_KEY", "contract test pass phrase")
        yield Env(folder=tmp_path_factory.mktemp("contract"), sql_server=sql_server)


def assert_same(actual, expected):
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(actual, expected)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(actual, expected)
    else:
        np.testing.assert_array_equal(actual, expected)


def params(test, changes=False):
    """pytest params of one test: one per case, or one per change of every case."""
    for case in CASES:
        for name in (list(case.changes) if changes else [None]):
            reason = KNOWN_FAILURES.get((test, case.name, name))
            marks = [pytest.mark.xfail(reason=reason, strict=True)] if reason else []
            label = f"{case.name}-{name}" if changes else case.name
            values = (case, case.changes[name]) if changes else (case,)
            yield pytest.param(*values, id=label, marks=marks)


def built_with(case, env, change):
    """A new transformer built from the case's parameters with `change` applied; a nested
    setting (`a__b`) is given to the sub-object before the transformer is built."""
    fresh = case.make(env)
    given = fresh.get_params(deep=False)
    for key, value in change.items():
        name, _, inner = key.partition("__")
        if inner:
            given[name].set_params(**{inner: value})
        else:
            given[name] = value
    return type(fresh)(**given)


@pytest.mark.parametrize("case", list(params("clone")))
def test_clone_of_a_fitted_transformer_gives_equal_output(case, env):
    fitted = case.make(env)
    expected = fitted.fit_transform(case.frame())
    assert_same(clone(fitted).fit_transform(case.frame()), expected)


@pytest.mark.parametrize("case", list(params("same_params")))
def test_set_params_of_its_own_parameters_leaves_output_unchanged(case, env):
    step = case.make(env)
    expected = step.fit_transform(case.frame())
    own = step.get_params(deep=False)
    state = {k: v for k, v in vars(step).items() if k not in own}
    assert step.set_params(**step.get_params(deep=True)) is step
    # Derived and fitted attributes are the very objects they were.
    assert all(vars(step)[k] is v for k, v in state.items())
    assert_same(step.transform(case.frame()), expected)


@pytest.mark.parametrize("case, change", list(params("refit", changes=True)))
def test_set_params_of_a_changed_setting_acts_as_a_new_object(case, change, env):
    step = case.make(env)
    step.fit_transform(case.frame())
    step.set_params(**change(env))
    expected = built_with(case, env, change(env)).fit_transform(case.frame())
    assert_same(step.fit_transform(case.frame()), expected)


def same_value(a, b):
    if isinstance(b, (pd.DataFrame, pd.Series)):
        return isinstance(a, type(b)) and a.equals(b)
    if hasattr(b, "get_params"):
        return type(a) is type(b) and repr(a) == repr(b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("case, change", list(params("construct", changes=True)))
def test_set_params_on_a_new_transformer_sets_what_the_constructor_sets(case, change, env):
    step = case.make(env).set_params(**change(env))
    built = built_with(case, env, change(env))
    assert vars(step).keys() == vars(built).keys()
    differing = [k for k, v in vars(built).items() if not same_value(vars(step)[k], v)]
    assert differing == []


@pytest.mark.parametrize("case", list(params("pickle")))
def test_pickle_round_trip_gives_equal_output(case, env):
    step = case.make(env)
    expected = step.fit_transform(case.frame())
    back = pickle.loads(pickle.dumps(step))
    assert_same(back.transform(case.frame()), expected)


# --- the shared set_params -----------------------------------------------------------------

def test_set_params_keeps_what_owners_set_unless_the_record_changes():
    from orvalis.query_load import SqlTransformer

    record = {"task_type": "postgresql", "server": "db.local", "port": 5432, "database": "d",
              "username": None, "password": "pw", "query": "SELECT 1"}
    step = SqlTransformer(LOG, record)
    step.query = "SELECT 2"  # as training does between runs
    step.set_params(**step.get_params())  # an equal record, handed out masked
    assert step.query == "SELECT 2" and step.trusted is True
    step.set_params(sql_object=dict(record, query="SELECT 3", username="u", port=6543))
    assert (step.query, step.username, step.trusted, step.port) == ("SELECT 3", "u", False, "6543")


def test_failed_derivation_leaves_the_parameters_as_they_were():
    from orvalis.skew_damping import LogTransformation

    record = {"scalarValue": 3, "logTransformationColumns": ["a"]}
    step = LogTransformation(record)
    with pytest.raises(KeyError, match="scalarValue"):
        step.set_params(skew_damping_obj={"logTransformationColumns": ["a"]}, is_target_transform=True)
    assert step.get_params() == {"skew_damping_obj": record, "is_target_transform": False}
    assert step.skew_damping_obj is record and step.scalar_value == 3


@pytest.mark.parametrize("given, kept", [
    ({"d": ["year"]}, True),                       # nothing cut: the very map stays
    ({"d": ["year"], "x": ["day"]}, False),        # an entry cut: a new map without it
])
def test_date_parts_map_is_kept_unless_cut(given, kept):
    from orvalis.calendar_parts import DateTransformer

    step = DateTransformer(LOG, {"featureNames": ["d", "e"]}, given)
    assert (step.date_component is given) is kept
    assert step.date_component == {"d": ["year"]}
    twin = clone(step)
    assert twin.date_component == {"d": ["year"]}
    step.set_params(date_obj={"featureNames": ["e"]})
    assert step.date_component == {} and step.input_features == ["e"]


def test_reordered_date_parts_follow_the_date_columns():
    from orvalis.calendar_parts import DateTransformer

    given = {"e": ["hour"], "d": ["year"]}
    step = DateTransformer(LOG, {"featureNames": ["d", "e"]}, given)
    assert step.date_component is not given and list(step.date_component) == ["d", "e"]


def test_stored_attributes_are_not_rederived_on_load():
    from orvalis.segment_apply import GroupWiseTransformer
    from sklearn.preprocessing import StandardScaler

    step = GroupWiseTransformer(["a", "b"], StandardScaler())
    step.timeseries_id_levels = [2]  # as a stored pipeline may hold it
    back = pickle.loads(pickle.dumps(step))
    assert back.timeseries_id_levels == [2]
    back.set_params(timeseries_ids=["a"])
    assert back.timeseries_id_levels == [1]



@pytest.mark.parametrize("case", list(params("duplicates")))
def test_duplicate_column_names_are_refused(case, env):
    # Every column given twice: whatever the step reads is then a repeated name.
    frame = case.frame()
    doubled = pd.concat([frame, frame], axis=1)
    before = doubled.copy()
    with pytest.raises(ValueError, match="not unique in the data"):
        case.make(env).fit_transform(doubled)
    pd.testing.assert_frame_equal(doubled, before)
