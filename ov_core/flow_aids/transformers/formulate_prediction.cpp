// The model wrapper: a fitted estimator kept as the attribute `model`, whose fit and
// predictions it passes through.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

// Every method forwards to `model` as it stands when called. With `model` left None, fit, predict
// and predict_proba fail on the attribute lookup.
void define_formulate_prediction(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "FormulatePrediction", {base.attr("BaseEstimator")},
                     "Wraps an estimator (`model`); fit and predictions go to it.");
    cls.def("__init__", {arg("self"), arg("model", py::none())}, [](Call& c) -> py::object {
        c.self().attr("model") = c["model"];
        return py::none();
    });
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none()), varkw("fit_params")},
            [](Call& c) -> py::object {
                py::object self = c.self();
                // Extra keyword arguments go straight to the wrapped fit. The wrapper, not the
                // model's fit result, is returned, so calls chain on the wrapper.
                self.attr("model").attr("fit")(c["X"], c["y"], **c.varkw());
                return self;
            });
    cls.def("predict", {arg("self"), arg("X")}, [](Call& c) -> py::object {
        return c.self().attr("model").attr("predict")(c["X"]);
    });
    cls.def("predict_proba", {arg("self"), arg("X")}, [](Call& c) -> py::object {
        // Works only when the wrapped model has predict_proba itself.
        return c.self().attr("model").attr("predict_proba")(c["X"]);
    });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(formulate_prediction, m) {
    init(m);
    Module mod(m);
    define_formulate_prediction(mod);
}
