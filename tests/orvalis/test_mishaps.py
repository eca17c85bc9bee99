import inspect

import pytest

from orvalis.mishaps import InvalidSchema

PREFIX = "The schema for the task is invalid. Arguments: "


@pytest.mark.parametrize(
    "argument, text",
    [
        ("Output schema is invalid for the transformer.", "Output schema is invalid for the transformer."),
        (["a", "b"], "['a', 'b']"),
        ("", ""),
        (None, "None"),
        (3.5, "3.5"),
    ],
)
def test_text_arguments_and_err_args(argument, text):
    for error in (InvalidSchema(argument), InvalidSchema(err_args=argument)):
        assert str(error) == PREFIX + text
        assert error.args == (PREFIX + text,)
        assert error.err_args is argument
        assert isinstance(error, Exception)


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), (("a",), {"err_args": "b"})])
def test_wrong_argument_counts(args, kwargs):
    with pytest.raises(TypeError):
        InvalidSchema(*args, **kwargs)


def test_class_shape():
    assert InvalidSchema.__module__ == "orvalis.mishaps"
    assert InvalidSchema.__bases__ == (Exception,)
    assert list(inspect.signature(InvalidSchema.__init__).parameters) == ["self", "err_args"]
    with pytest.raises(InvalidSchema) as info:
        raise InvalidSchema("Input schema is invalid for the transformer.")
    assert info.value.err_args == "Input schema is invalid for the transformer."
