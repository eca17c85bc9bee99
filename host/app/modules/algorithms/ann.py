"""STAND-IN for the platform's network builders (not part of the product).

The platform supplies `get_ann_classification_model` and `get_ann_regression_model`; the
object store hands one of them to a Keras scikit-learn wrapper as `build_fn` together with
the settings it reads from a stored network. These stand-ins accept the same keyword
parameters and build a small dense network.
"""
from tensorflow import keras


def get_ann_classification_model(input_dimension, output, activation):
    """A compiled classifier network: `input_dimension` inputs, `output` units."""
    model = keras.Sequential(
        [
            keras.layers.Input(shape=(input_dimension,)),
            keras.layers.Dense(8, activation="relu"),
            keras.layers.Dense(output, activation=activation),
        ]
    )
    loss = "binary_crossentropy" if output == 1 else "categorical_crossentropy"
    model.compile(optimizer="adam", loss=loss, metrics=["accuracy"])
    return model


def get_ann_regression_model(input_dimension, activation):
    """A compiled regression network with one output."""
    model = keras.Sequential(
        [
            keras.layers.Input(shape=(input_dimension,)),
            keras.layers.Dense(8, activation="relu"),
            keras.layers.Dense(1, activation=activation),
        ]
    )
    model.compile(optimizer="adam", loss="mean_squared_error")
    return model
