// Test-only module: a small transformer and functions built with pyhost, used to check that
// what pyhost makes behaves like Python-defined classes and functions.
#include "pyhost/class_text.hpp"
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

void define_center_scale(const Module& mod) {
    py::object base = import("sklearn.base");
    ClassBuilder cls(mod, "CenterScale",
                     {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                     "Subtracts the fitted column means and multiplies by `factor`.");
    // The options default is the module's DEFAULT_OPTIONS object, looked up once when the class is
    // built, so every instance without options shares that one dict.
    cls.def("__init__", {arg("self"), arg("factor", py::float_(1.0)), arg("options", mod("DEFAULT_OPTIONS"))},
            [](Call& c) -> py::object {
                c.self().attr("factor") = c["factor"];
                c.self().attr("options") = c["options"];
                return py::none();
            });
    cls.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        py::dict kw;
        kw["reset"] = true;
        // reset=True records what the estimator fitted on; mean_ holds one mean per column (axis
        // 0).
        py::object X = self.attr("_validate_data")(c["X"], **kw);
        py::dict axis;
        axis["axis"] = 0;
        self.attr("mean_") = X.attr("mean")(**axis);
        return self;
    });
    cls.def("transform", {arg("self"), arg("X"), arg("y", py::none())}, [](Call& c) -> py::object {
        py::object self = c.self();
        // Calling transform before fit raises the not-fitted error with this text.
        if (!hasattr(self, "mean_"))
            raise_not_fitted("This CenterScale instance is not fitted yet.\n Call 'fit' with "
                             "appropriate arguments before using this estimator.");
        py::dict kw;
        kw["reset"] = false;
        // reset=False checks X against what fit recorded instead of recording it again.
        py::object X = self.attr("_validate_data")(c["X"], **kw);
        return (X - self.attr("mean_")) * self.attr("factor");
    });
    cls.def_static("describe", {arg("word")}, [](Call& c) -> py::object {
        return py::str("centre and scale: " + str(c["word"]));
    });
    // As a class method, c.self() is the class, so this calls the constructor with the given
    // factor.
    cls.def_class("with_factor", {arg("cls"), arg("factor")}, [](Call& c) -> py::object {
        return c.self()(c["factor"]);
    });
    // A read-only property that returns factor.
    cls.property("scale", [](Call& c) -> py::object { return c.self().attr("factor"); });
    cls.build();
}

void define_functions(const Module& mod) {
    // times can only be passed by keyword and defaults to 2, so double(3) gives 6.
    mod.def("double", {arg("x"), kwonly("times", py::int_(2))}, [](Call& c) -> py::object {
        return c["x"] * c["times"];
    }, "Multiplies by `times`.");

    mod.def("collect", {arg("first"), varargs("rest"), varkw("extra")}, [](Call& c) -> py::object {
        // Returns first, then the extra positional arguments, then the extra keyword arguments.
        return py::make_tuple(c["first"], c.varargs(), c.varkw());
    });

    // Looks `np` up in the module's globals at call time.
    mod.def("global_mean", {arg("values")}, [mod](Call& c) -> py::object {
        return mod("np").attr("mean")(c["values"]);
    });

    // Each kind takes a different failure path: a Python exception, a BaseException that is not an
    // Exception, a C++ exception pyhost must turn into a Python one, and an exception class
    // imported at call time. Any other kind returns "fine".
    mod.def("fail", {arg("kind")}, [](Call& c) -> py::object {
        std::string kind = str(c["kind"]);
        if (kind == "value") raise(PyExc_ValueError, "bad value");
        if (kind == "interrupt") raise(PyExc_KeyboardInterrupt, "stop");
        if (kind == "cpp") throw std::runtime_error("from C++");
        if (kind == "schema") raise(import("orvalis.mishaps").attr("InvalidSchema"), py::list());
        return py::str("fine");
    });

    // Runs `action`; catches Exception (never BaseException), logs it with its traceback and
    // returns the text.
    mod.def("guarded", {arg("logger"), arg("action")}, [](Call& c) -> py::object {
        py::object logger = c["logger"];
        py::object action = c["action"];
        return guard([&]() -> py::object { return action(); },
                     [&](const Failure& f) -> py::object {
                         log_exception(logger, "Failed: " + f.text(), f);
                         return py::str(f.text());
                     });
    });
    // What a message quotes of the failure of `action` (None when it does not fail).
    mod.def("brief_of", {arg("action")}, [](Call& c) -> py::object {
        py::object action = c["action"];
        // The value of action is dropped; only a failure's brief text is returned.
        return guard([&]() -> py::object { action(); return py::none(); },
                     [&](const Failure& f) -> py::object { return py::str(f.brief()); });
    });
    // The text that names the class of `value`, or None when it names none.
    mod.def("class_text", {arg("value")}, [](Call& c) -> py::object {
        auto text = class_text(c["value"]);
        // An empty optional becomes None.
        return text ? py::object(py::str(*text)) : py::none();
    });
}

}  // namespace

PYBIND11_MODULE(pyhost_probe, m) {
    init(m);
    Module mod(m);
    mod.import("np", "numpy");
    // DEFAULT_OPTIONS must be set before define_center_scale, whose __init__ reads it as a
    // default.
    mod.set("DEFAULT_OPTIONS", py::dict());
    define_center_scale(mod);
    define_functions(mod);
}
