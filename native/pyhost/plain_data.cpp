/*
 * Converts any Python value, recursively, into data the standard JSON encoder writes. `plain_data`
 * builds one `Types` bundle of looked-up classes and passes it through `convert`, `convert_map`
 * and `convert_items`, which call each other for nested values. `convert` tests exact builtin
 * types first, then pandas' missing markers, dates and times, number scalars and finally
 * containers. The first test that matches decides, so the order of the tests matters.
 */
#include "pyhost/plain_data.hpp"

#include <cmath>

namespace pyhost {

namespace {

// The types a conversion tests against, looked up once per conversion.
struct Types {
    // Building a Types imports numpy and pandas, so every conversion needs both installed, even
    // one of a plain dict.
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    py::object real = py::module_::import("numbers").attr("Real");
    py::object integral = py::module_::import("numbers").attr("Integral");
    py::object decimal = py::module_::import("decimal").attr("Decimal");
    py::object datetime_module = py::module_::import("datetime");
    py::object date = datetime_module.attr("date");  // datetime and Timestamp derive from it
    py::object time = datetime_module.attr("time");
    py::object timedelta = datetime_module.attr("timedelta");
    py::object numpy = py::module_::import("numpy");
    py::object generic = numpy.attr("generic");
    py::object ndarray = numpy.attr("ndarray");
    py::object np_bool = numpy.attr("bool_");
    py::object np_datetime = numpy.attr("datetime64");
    py::object np_timedelta = numpy.attr("timedelta64");
    py::object pandas = py::module_::import("pandas");
    py::object series = pandas.attr("Series");
    py::object frame = pandas.attr("DataFrame");
    py::object index = pandas.attr("Index");
    py::object timestamp = pandas.attr("Timestamp");
    py::object pd_timedelta = pandas.attr("Timedelta");
    py::object nat = pandas.attr("NaT");
    py::object na = pandas.attr("NA");
};

// -0.0 == 0.0 is true, so negative zero becomes +0.0; NaN compares false and is kept.
py::object plain_float(double v) { return py::float_(v == 0.0 ? 0.0 : v); }

bool is_json_key(py::handle key) {
    // bool passes through PyLong_Check, as bool is a subclass of int.
    return key.is_none() || PyUnicode_Check(key.ptr()) || PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr());
}

py::object convert(const Types& t, py::handle value);

py::list convert_items(const Types& t, py::handle iterable) {
    py::list out;
    for (py::handle item : iterable) out.append(convert(t, item));
    return out;
}

py::dict convert_map(const Types& t, py::handle map) {
    py::dict out;
    for (py::handle key : map) {
        // A key is converted like a value; a tuple key (1, 2) becomes the list [1, 2], which is no
        // JSON key, so it ends up as the text "[1, 2]".
        py::object k = convert(t, key);
        if (!is_json_key(k)) k = py::str(k);
        // The value is read with the original key, not the converted one.
        out[k] = convert(t, map[key]);
    }
    return out;
}

py::object convert(const Types& t, py::handle value) {
    PyObject* o = value.ptr();
    // The common exact types first.
    if (value.is_none() || PyBool_Check(o) || PyUnicode_CheckExact(o) || PyLong_CheckExact(o))
        return py::reinterpret_borrow<py::object>(value);
    if (PyFloat_CheckExact(o)) return plain_float(PyFloat_AS_DOUBLE(o));
    if (PyDict_CheckExact(o)) return convert_map(t, value);
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return convert_items(t, value);

    // pandas' NaT and NA singletons are tested by identity and become None before any type test
    // sees them.
    if (value.is(t.nat) || value.is(t.na)) return py::none();
    if (PyUnicode_Check(o)) return py::str(value);
    // Dates and times before numbers: a Timestamp is a date, numpy's datetime64 a scalar.
    if (py::isinstance(value, t.np_datetime) || py::isinstance(value, t.np_timedelta)) {
        // numpy.datetime64('NaT') becomes pandas' NaT, and that gives None rather than an ISO
        // text.
        py::object as_pandas = py::isinstance(value, t.np_datetime) ? t.timestamp(value) : t.pd_timedelta(value);
        return as_pandas.is(t.nat) ? py::object(py::none()) : py::object(as_pandas.attr("isoformat")());
    }
    if (py::isinstance(value, t.date) || py::isinstance(value, t.time)) return value.attr("isoformat")();
    // A datetime.timedelta gets pandas' ISO duration text; timedelta(days=1) gives "P1DT0H0M0S".
    if (py::isinstance(value, t.timedelta)) return t.pd_timedelta(value).attr("isoformat")();
    // numpy.bool_ is no Python bool; item() gives one.
    if (py::isinstance(value, t.np_bool)) return py::bool_(py::cast<bool>(value.attr("item")()));
    // Catches float subclasses such as numpy.float64 before the generic numpy scalar test.
    if (PyFloat_Check(o)) return plain_float(PyFloat_AS_DOUBLE(o));
    // numbers.Integral includes numpy's integer scalars; py::int_ turns each into a plain int.
    if (py::isinstance(value, t.integral)) return py::int_(py::reinterpret_borrow<py::object>(value));
    // Decimal is not a numbers.Real, so it is tested apart; both go through float(), so Decimal
    // precision beyond a double is lost.
    if (py::isinstance(value, t.real) || py::isinstance(value, t.decimal))
        return plain_float(py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value))));
    // Any other numpy scalar is unwrapped through item() and converted again.
    if (py::isinstance(value, t.generic)) return convert(t, value.attr("item")());

    if (py::isinstance(value, t.mapping)) return convert_map(t, value);
    // A DataFrame becomes one dict per row; the rows' values are then converted too.
    if (py::isinstance(value, t.frame))
        return convert_items(t, value.attr("to_dict")(py::arg("orient") = "records"));
    if (py::isinstance(value, t.series)) return convert_map(t, value.attr("to_dict")());
    // Sets become lists in their iteration order; an ndarray iterates along its first axis, so a
    // 2-D array becomes a list of row lists.
    if (py::isinstance(value, t.index) || py::isinstance(value, t.ndarray) || PyList_Check(o) ||
        PyTuple_Check(o) || PyAnySet_Check(o))
        return convert_items(t, value);
    // Anything left is returned unchanged, even when the encoder cannot write it.
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object plain_data(py::handle value) {
    // One Types per top-level call serves the whole recursion.
    const Types types;
    return convert(types, value);
}

}  // namespace pyhost
