"""The categorical encoder step: configuration, fitting the groups, encoding, naming, decoding."""
import copy
import inspect
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from category_encoders.binary import BinaryEncoder
from category_encoders.hashing import HashingEncoder
from category_encoders.leave_one_out import LeaveOneOutEncoder
from category_encoders.one_hot import OneHotEncoder
from category_encoders.ordinal import OrdinalEncoder
from category_encoders.target_encoder import TargetEncoder
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import LabelEncoder

from orvalis.level_coding import CategoricalEncoderTransformer

LOG = logging.getLogger("tests.level_coding")
SIZES = [{"col": "size", "mapping": {"low": 1, "high": 2}}]


def encoder(groups, mapping=None, *args, **kwargs):
    return CategoricalEncoderTransformer(LOG, groups, SIZES if mapping is None else mapping, *args, **kwargs)


@pytest.fixture
def shop():
    """Two rows per level, a row-label order that is not sorted."""
    return pd.DataFrame(
        {
            "a": [1, 2, 3, 4, 5, 6],
            "colour": ["red", "dark_red", "blue", "red", "blue", "dark_red"],
            "size": ["low", "high", "low", "high", "low", "high"],
            "city": ["oslo", "rome", "oslo", "rome", "lima", "lima"],
            "country": ["no", "it", "no", "it", "pe", "pe"],
        },
        index=[15, 11, 12, 10, 14, 13],
    )


# --- configuration and factory ------------------------------------------------------------

def test_constructor_attributes_in_order():
    groups = {"onehot": ["a", "b"], "binary": ["b", "c"]}
    t = encoder(groups)
    assert list(vars(t)) == [
        "logger", "input_schema", "output_schema", "cat_obj_ui", "task_type", "input_feature",
        "input_features_from_pipeline", "categorical_encoder_object", "mapped_method_feature",
        "target_encoder", "ordinal_mapping", "timeseries_ids",
    ]
    assert t.cat_obj_ui is groups and t.ordinal_mapping is SIZES and t.logger is LOG
    assert t.input_feature == ["a", "b", "b", "c"]
    assert t.input_schema == [] and t.output_schema == [] and t.task_type == []
    assert t.categorical_encoder_object == {} and t.mapped_method_feature == []
    assert t.target_encoder is None and t.timeseries_ids is None
    assert encoder({}).input_feature == []
    assert str(inspect.signature(CategoricalEncoderTransformer)) == \
        "(logger, cat_obj_ui, ordinal_mapping, timeseries_ids=None)"


@pytest.mark.parametrize("args", [(LOG, {}), (LOG, {}, [], None, "extra"), (LOG, ["not", "a", "map"], [])])
def test_constructor_rejects(args):
    with pytest.raises((TypeError, AttributeError)):
        CategoricalEncoderTransformer(*args)


def test_estimator_contract():
    t = encoder({"onehot": ["colour"]}, None, ["store"])
    assert t.get_params() == {"logger": LOG, "cat_obj_ui": {"onehot": ["colour"]},
                              "ordinal_mapping": SIZES, "timeseries_ids": ["store"]}
    twin = clone(t)
    assert type(twin) is CategoricalEncoderTransformer and twin.get_params() == t.get_params()


@pytest.mark.parametrize(
    "key, kind, settings",
    [
        ("binary", BinaryEncoder, {}),
        ("ONEHOT", OneHotEncoder, {"use_cat_names": True}),
        ("OneHot", OneHotEncoder, {"use_cat_names": True}),
        ("hashing", HashingEncoder, {"n_components": 4, "max_process": 1}),
        ("Target", TargetEncoder, {}),
        ("leave", LeaveOneOutEncoder, {}),
        ("ordinal", OrdinalEncoder, {}),
    ],
)
def test_factory_builds_the_encoder_of_the_key(key, kind, settings):
    enc = encoder({})._generate_encoder(key, ["size"])
    assert type(enc) is kind and enc.cols == ["size"] and enc.drop_invariant is False
    assert {k: getattr(enc, k) for k in settings} == settings


@pytest.mark.parametrize("key", ["one_hot", "leave_one_out", ""])
def test_factory_rejects_unknown_keys(key):
    with pytest.raises(ValueError, match="Unknown encoding method"):
        encoder({})._generate_encoder(key, ["size"])


def test_ordinal_encoder_gets_a_copy_of_its_groups_mapping_entries(shop):
    mapping = SIZES + [{"col": "elsewhere", "mapping": {"x": 1}}]
    stored = copy.deepcopy(mapping)
    t = encoder({"ordinal": ["size"]}, mapping).fit(shop)
    enc = t.categorical_encoder_object["ordinal"]["encoder_object"]
    assert [m["col"] for m in enc.mapping] == ["size"]
    assert t.ordinal_mapping == stored  # the library never rewrites the stored mapping
    assert t.transform(shop)["size"].tolist() == [1, 2, 1, 2, 1, 2]


def test_class_names(shop):
    t = encoder({"onehot": ["colour", "city"], "binary": ["colour"]})
    assert t._get_class_names(shop.assign(city=["b", "a", "b", "a", "b", "b"])) == {
        "colour": ["blue", "dark_red", "red"], "city": ["a", "b"]}
    with pytest.raises(TypeError):  # text levels beside a missing value cannot be ordered
        t._get_class_names(shop.assign(city=["b", np.nan, "a", "a", "b", "b"]))
    with pytest.raises(KeyError):
        t._get_class_names(shop.drop(columns="city"))


# --- fitting the groups -----------------------------------------------------------------

def groups_of(t):
    return {k: (e["featureNames"], e["taskType"], type(e["encoder_object"]).__name__)
            for k, e in t.categorical_encoder_object.items()}


def test_fit_settles_groups_from_frame_and_schema(shop):
    frame = shop.assign(when=pd.to_datetime(["2021-01-0%d" % d for d in (1, 2, 1, 2, 3, 3)]))
    caller_groups = {"onehot": ["colour", "gone"], "hashing": ["gone"], "ordinal": ["size", "size"],
                     "Target": ["a"]}
    t = encoder(caller_groups)
    assert t.fit(frame, pd.Series([0, 1, 0, 1, 0, 1], index=frame.index)) is t
    # "gone" drops out, the hashing group vanishes, the date and the unconfigured text
    # columns join a new group "binary", last; a configured integer column counts as categorical
    assert t.cat_obj_ui == {"onehot": ["colour"], "ordinal": ["size"], "Target": ["a"],
                            "binary": ["city", "country", "when"]}
    assert groups_of(t) == {
        "onehot": (["colour"], "onehot", "OneHotEncoder"),
        "ordinal": (["size"], "ordinal", "OrdinalEncoder"),
        "Target": (["a"], "Target", "TargetEncoder"),
        "binary": (["city", "country", "when"], "binary", "BinaryEncoder"),
    }
    assert t.input_schema["colName"].tolist() == list(frame.columns)
    assert t.input_schema["dataType"].tolist() == ["Categorical"] * 6
    assert t.input_features_from_pipeline == list(frame.columns)
    assert frame["when"].tolist() == ["2021-01-01", "2021-01-02", "2021-01-01", "2021-01-02",
                                      "2021-01-03", "2021-01-03"]  # fit made the dates text
    assert t.input_feature == ["colour", "gone", "gone", "size", "size", "a"]  # never recomputed


def test_binary_key_in_another_case_gives_two_binary_groups(shop):
    t = encoder({"Binary": ["colour"]}).fit(shop[["colour", "city"]])
    assert groups_of(t) == {"Binary": (["colour"], "Binary", "BinaryEncoder"),
                            "binary": (["city"], "binary", "BinaryEncoder")}


def test_configured_binary_group_is_extended_once(shop):
    caller = {"binary": ["colour", "colour"]}
    t = encoder(caller).fit(shop)
    assert t.cat_obj_ui == {"binary": ["colour", "size", "city", "country"]}
    assert t.categorical_encoder_object["binary"]["featureNames"] == ["colour", "size", "city", "country"]


def test_column_in_two_groups_is_fitted_in_both(shop):
    t = encoder({"onehot": ["colour"], "ordinal": ["colour", "size"]}).fit(shop[["colour", "size"]])
    assert groups_of(t) == {"onehot": (["colour"], "onehot", "OneHotEncoder"),
                            "ordinal": (["colour", "size"], "ordinal", "OrdinalEncoder")}


@pytest.mark.parametrize(
    "ids, binary_features",
    [(["store"], ["colour"]), ("none", ["colour", "store"]), (None, ["colour", "store"])],
)
def test_series_ids_stay_out_of_the_encoders(shop, ids, binary_features):
    frame = shop[["colour"]].assign(store=["s1", "s2"] * 3)
    t = encoder({}, None, ids).fit(frame)
    assert t.cat_obj_ui == {"binary": ["colour", "store"]}
    assert t.categorical_encoder_object["binary"]["featureNames"] == binary_features


def test_group_of_series_ids_only_is_fitted_empty(shop):
    frame = shop[["a"]].assign(store=["s1", "s2"] * 3)
    t = encoder({"onehot": ["store"]}, None, ["store"]).fit(frame)
    assert t.categorical_encoder_object["onehot"]["featureNames"] == []
    pd.testing.assert_frame_equal(t.transform(frame), frame)
    assert t.mapped_method_feature == [{"encoding_method": "onehot", "features": [], "encoded_features": []}]


def test_stored_instance_without_series_ids_gets_none(shop):
    t = encoder({"onehot": ["colour"]})
    del t.timeseries_ids
    t.fit(shop)
    assert t.timeseries_ids is None


def test_empty_configuration_and_no_categorical_columns(shop):
    t = encoder({}).fit(shop[["a"]])
    assert t.cat_obj_ui == {} and t.categorical_encoder_object == {}
    pd.testing.assert_frame_equal(t.transform(shop[["a"]]), shop[["a"]])


def test_unknown_key_fails_the_fit(shop):
    t = encoder({"onehot": ["colour"], "one_hot": ["size"]})
    with pytest.raises(ValueError, match="one_hot"):
        t.fit(shop)
    assert list(t.categorical_encoder_object) == ["onehot"]  # fitted before the failure


def test_supervised_method_without_target_fails(shop):
    with pytest.raises(ValueError, match="target"):
        encoder({"target": ["city"]}).fit(shop)


@pytest.mark.parametrize(
    "y, codes",
    [
        (pd.Series(["yes", "no", "no", "maybe", "yes", "no"]), [2, 1, 1, 0, 2, 1]),
        (pd.DataFrame({"a": [1, 0, 0, 1, 0, 1], "b": [0, 0, 1, 1, 0, 0], "c": [1, 0, 0, 1, 0, 0]}),
         [3, 0, 4, 2, 0, 1]),  # labels a,c / "" / b / a,b,c / "" / a
        (pd.DataFrame({"x": [True, False, True, False, False, True],
                       "y": [1.0, 1.0, np.nan, 0.0, 0.0, 2.0]}), [2, 3, 1, 0, 0, 1]),
    ],
)
def test_text_and_multi_label_targets_become_class_codes(shop, monkeypatch, y, codes):
    y.index = shop.index
    seen = []
    real_fit = TargetEncoder.fit
    monkeypatch.setattr(TargetEncoder, "fit", lambda self, X, y=None, **kw: seen.append(y) or real_fit(self, X, y))
    t = encoder({"target": ["city"]}).fit(shop, y)
    assert list(seen[0]) == codes
    if isinstance(y, pd.DataFrame):  # the same labels by pandas alone
        labels = y.eq(True).apply(lambda row: ",".join(str(c) for c in y.columns[row.to_numpy()]), axis=1)
        assert list(t.target_encoder.classes_) == sorted(set(labels))
        assert list(t.target_encoder.inverse_transform(codes)) == labels.tolist()
    else:
        assert list(t.target_encoder.classes_) == ["maybe", "no", "yes"]


def test_numeric_target_is_used_as_given_and_keeps_the_label_encoder(shop):
    t = encoder({"onehot": ["colour"]})
    t.fit(shop, pd.Series(["b", "a", "a", "b", "a", "b"], index=shop.index))
    kept = t.target_encoder
    assert isinstance(kept, LabelEncoder)
    t.fit(shop, pd.Series([0.5, 1.5, 1.0, 2.0, 0.0, 1.0], index=shop.index))
    assert t.target_encoder is kept
    t.fit(shop)  # no target
    assert t.target_encoder is kept


def test_fit_transform_works_on_copies(shop):
    frame = shop.assign(when=pd.to_datetime(["2021-01-0%d" % d for d in (1, 2, 1, 2, 3, 3)]))
    original = frame.copy()
    t = encoder({"onehot": ["colour"]})
    out = t.fit_transform(frame, None, ignored="anything")
    pd.testing.assert_frame_equal(frame, original)
    pd.testing.assert_frame_equal(out, encoder({"onehot": ["colour"]}).fit(frame.copy()).transform(frame))


def test_second_fit_keeps_the_columns_an_earlier_fit_added(shop):
    t = encoder({"onehot": ["colour"]}).fit(shop[["colour", "city"]])
    assert t.cat_obj_ui == {"onehot": ["colour"], "binary": ["city"]}
    t.fit(shop[["colour", "city"]].assign(city=[1, 2, 1, 2, 3, 3]))  # now an Integer column
    assert t.cat_obj_ui == {"onehot": ["colour"], "binary": ["city"]}
    assert t.input_features_from_pipeline == ["colour"]
    assert t.categorical_encoder_object["binary"]["featureNames"] == ["city"]


# --- encoding and naming ------------------------------------------------------------------

@pytest.mark.parametrize(
    "key, columns, names",
    [
        ("onehot", ["colour"], ["colour___red", "colour_dark___red", "colour___blue"]),
        ("binary", ["colour"], ["colour___0", "colour___1"]),
        ("ordinal", ["size"], ["size"]),
        ("hashing", ["city", "country"], [f"hashing_city_country_{k}" for k in range(4)]),
        ("hashing", ["city"], [f"hashing_city_{k}" for k in range(4)]),
        ("target", ["city", "country"], ["target_city_country_0", "target_city_country_1"]),
        ("Target", ["city", "country"], ["target_city_country_0", "target_city_country_1"]),
        ("leave", ["city", "country"], ["leave_city_country_0", "leave_city_country_1"]),
    ],
)
def test_each_method_encodes_and_names_its_columns(shop, key, columns, names):
    y = pd.Series([1, 0, 1, 0, 0, 1], index=shop.index)
    t = encoder({key: columns}).fit(shop[columns], y)
    unseen = shop[columns].copy()
    unseen.iloc[0] = "never-seen"
    out = t.transform(unseen)
    assert list(out.columns) == names and list(out.index) == list(shop.index)
    assert t.mapped_method_feature == [{"encoding_method": key, "features": columns, "encoded_features": names}]
    fitted = t.categorical_encoder_object[key]["encoder_object"]
    own = fitted._transform(unseen) if key == "hashing" else fitted.transform(unseen)
    np.testing.assert_array_equal(out.to_numpy(), own.to_numpy())  # the library's values, unseen row included
    assert t.output_schema["colName"].tolist() == names


def test_ordinal_codes_follow_the_mapping_and_unseen_levels_get_the_library_default(shop):
    t = encoder({"ordinal": ["size"]}).fit(shop)
    out = t.transform(shop.assign(size=["high", "low", "medium", "low", "high", "low"]))
    assert out["size"].tolist() == [2, 1, -1, 1, 2, 1]


def test_output_layout_and_mapped_groups(shop):
    frame = shop[["a", "colour", "size"]].assign(b=[0.5, 1.5, 2.5, 3.5, 4.5, 5.5])
    t = encoder({"onehot": ["colour"], "ordinal": ["size"]}).fit(frame)
    out = t.transform(frame)
    assert list(out.columns) == ["a", "b", "colour___red", "colour_dark___red", "colour___blue", "size"]
    assert list(out.index) == list(frame.index)
    assert [e["encoding_method"] for e in t.mapped_method_feature] == ["onehot", "ordinal"]
    assert t.output_schema["colName"].tolist() == list(out.columns)
    assert len(t.output_schema) == len(out.columns)


def test_column_in_two_groups_is_removed_once_and_encoded_twice(shop):
    frame = shop[["a", "colour"]]
    t = encoder({"onehot": ["colour"], "binary": ["colour"]}).fit(frame)
    out = t.transform(frame)
    assert list(out.columns) == ["a", "colour___red", "colour_dark___red", "colour___blue",
                                 "colour___0", "colour___1"]


def test_transform_leaves_the_callers_frame_and_encodes_dates_as_fitted(shop):
    frame = shop[["a"]].assign(when=pd.to_datetime(["2021-01-01", "2021-01-02", "2021-01-01",
                                                     "2021-01-02", "2021-01-03", "2021-01-03"]))
    original = frame.copy()
    t = encoder({"onehot": []})
    out = t.fit_transform(frame)
    pd.testing.assert_frame_equal(frame, original)
    assert t.cat_obj_ui == {"binary": ["when"]}
    # the dates meet the encoder in the text form it was fitted on: each date keeps its own
    # code rather than all becoming an unseen level
    text = encoder({"binary": ["when"]}).fit_transform(frame.astype({"when": str}))
    pd.testing.assert_frame_equal(out, text)
    assert out[["when___0", "when___1"]].drop_duplicates().shape[0] == 3


def test_missing_group_column_fails_after_the_earlier_groups(shop):
    t = encoder({"onehot": ["colour"], "ordinal": ["size"]}).fit(shop)
    t.transform(shop)
    schema = t.output_schema
    with pytest.raises(KeyError):
        t.transform(shop.drop(columns="size"))
    assert [e["encoding_method"] for e in t.mapped_method_feature] == ["onehot"]
    assert t.output_schema is schema


def test_never_fitted_transform_returns_the_input(shop):
    t = encoder({"onehot": ["colour"]})
    out = t.transform(shop)
    pd.testing.assert_frame_equal(out, shop)
    assert out is not shop and t.mapped_method_feature == []
    assert t.output_schema["colName"].tolist() == list(shop.columns)


# --- decoding -----------------------------------------------------------------------------

def colour_encoder(levels=("blue", "red")):
    frame = pd.DataFrame({"colour": list(levels) * 2, "n": range(2 * len(levels))}, index=range(10, 10 + 2 * len(levels)))
    t = encoder({"onehot": ["colour"]}).fit(frame)
    return t, frame, t.transform(frame)


def test_inverse_decodes_one_hot(shop):
    t, frame, encoded = colour_encoder()
    assert list(encoded.columns) == ["n", "colour___blue", "colour___red"]
    out = t.inverse_transform(encoded)
    assert list(out.columns) == ["colour", "n"]
    pd.testing.assert_frame_equal(out, frame[["colour", "n"]])
    assert t.inverse_unavailable == []


def test_inverse_repairs_a_missing_one_hot_column():
    t, frame, encoded = colour_encoder()
    given = encoded.drop(columns="colour___red")
    out = t.inverse_transform(given)
    assert given["colour___red"].tolist() == [0, 1, 0, 1]  # added to the caller's frame
    assert out["colour"].tolist() == ["blue", "red", "blue", "red"]
    assert list(out.columns) == ["colour", "n"]


def test_inverse_repairs_two_missing_columns_of_three():
    t, frame, encoded = colour_encoder(("blue", "green", "red"))
    given = encoded.drop(columns=["colour___blue", "colour___green"])
    t.inverse_transform(given)
    assert list(given.columns) == ["n", "colour___red", "colour___green", "colour___blue"]
    assert given["colour___blue"].tolist() == (1 - encoded["colour___red"]).tolist()
    assert given["colour___green"].tolist() == [0] * 6


def test_inverse_decodes_binary_and_ordinal_and_keeps_undecodable_groups(shop):
    groups = {"binary": ["colour"], "ordinal": ["size"], "target": ["city"], "leave": ["country"],
              "hashing": ["city", "country"]}
    y = pd.Series([1, 0, 1, 0, 0, 1], index=shop.index)
    t = encoder(groups, SIZES + [{"col": "other", "mapping": {"x": 1}}])
    encoded = t.fit_transform(shop, y)
    given = encoded.copy()
    out = t.inverse_transform(given)
    pd.testing.assert_frame_equal(given, encoded)  # nothing missing, nothing added
    kept = ["target_city_0", "leave_country_0"] + [f"hashing_city_country_{k}" for k in range(4)]
    assert list(out.columns) == sorted(["a", "colour", "size"] + kept)
    pd.testing.assert_frame_equal(out[["a", "colour", "size"]], shop[["a", "colour", "size"]])
    pd.testing.assert_frame_equal(out[kept], encoded[kept])
    assert t.inverse_unavailable == ["city", "country", "city", "country"]


def test_inverse_of_ordinal_codes(shop):
    t = encoder({"ordinal": ["size"]}).fit(shop)
    encoded = t.transform(shop.assign(size=["high", "low", "medium", "low", "high", "low"]))
    out = t.inverse_transform(encoded)
    expected = pd.Series(["high", "low", np.nan, "low", "high", "low"], index=shop.index, name="size")
    pd.testing.assert_series_equal(out["size"], expected)  # an unseen level's code decodes as missing
    given = encoded.drop(columns="size")
    assert t.inverse_transform(given)["size"].tolist() == ["low"] * 6
    assert given["size"].tolist() == [1] * 6


def test_inverse_skips_keys_not_written_exactly(shop):
    t = encoder({"OneHot": ["colour"]}).fit(shop[["colour"]])
    encoded = t.transform(shop[["colour"]])
    out = t.inverse_transform(encoded)
    pd.testing.assert_frame_equal(out, encoded.sort_index(axis=1))
    assert t.inverse_unavailable == ["colour"]


def test_inverse_finds_each_sources_columns_by_the_encoder_not_by_substring():
    frame = pd.DataFrame({"age": ["young", "old"] * 2, "stage": ["x", "y"] * 2})
    t = encoder({"onehot": ["age", "stage"]}).fit(frame)
    encoded = t.transform(frame)
    given = encoded.drop(columns="age___old")
    out = t.inverse_transform(given)
    # the stage columns do not count as present columns of age: age___old marks every row
    # in which age___young is 0
    assert given["age___old"].tolist() == [0, 1, 0, 1]
    pd.testing.assert_frame_equal(out, frame)


def test_inverse_with_level_holding_an_underscore():
    t, frame, encoded = colour_encoder(("dark_red", "red"))
    assert list(encoded.columns) == ["n", "colour_dark___red", "colour___red"]
    given = encoded.drop(columns="colour_dark___red")
    out = t.inverse_transform(given)
    assert given["colour_dark___red"].tolist() == [1, 0, 1, 0]
    pd.testing.assert_frame_equal(out, frame[["colour", "n"]])


def test_inverse_keeps_a_source_column_that_is_still_there():
    t, frame, encoded = colour_encoder()
    out = t.inverse_transform(encoded.assign(colour="kept"))
    assert list(out.columns) == ["colour", "colour", "n"]


def test_inverse_before_any_transform_sorts_the_columns(shop):
    t = encoder({"onehot": ["colour"]}).fit(shop)
    out = t.inverse_transform(shop)
    pd.testing.assert_frame_equal(out, shop.sort_index(axis=1))
    assert out is not shop and t.inverse_unavailable == []


def test_inverse_after_refit_with_other_groups_fails(shop):
    t = encoder({"onehot": ["colour"]}).fit(shop[["colour"]])
    encoded = t.transform(shop[["colour"]])
    t.cat_obj_ui = {"ordinal": ["size"]}
    t.fit(shop[["size"]])
    with pytest.raises(KeyError):
        t.inverse_transform(encoded)


# --- stored form ------------------------------------------------------------------------

def test_pickled_pipeline_round_trip(shop):
    y = pd.Series([1, 0, 1, 0, 0, 1], index=shop.index)
    pipe = Pipeline([("level_coding", encoder({"onehot": ["colour"], "ordinal": ["size"],
                                                "hashing": ["city"], "target": ["country"]}))])
    expected = pipe.fit_transform(shop, y)
    restored = pickle.loads(pickle.dumps(pipe))
    step = restored.named_steps["level_coding"]
    assert type(step) is CategoricalEncoderTransformer
    assert step.mapped_method_feature == pipe.named_steps["level_coding"].mapped_method_feature
    pd.testing.assert_frame_equal(restored.transform(shop), expected)
    decoded = step.inverse_transform(expected)
    pd.testing.assert_frame_equal(decoded[["colour", "size"]], shop[["colour", "size"]])
