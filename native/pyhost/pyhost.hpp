// pyhost: the one way our extension modules define what the host sees.
//
// Host-visible classes are real Python classes made with the metaclass of their bases
// (so BaseEstimator, Exception or pickle.Unpickler can be bases), with every method in
// the class namespace before the class is created. Methods and module functions are
// `pyhost.Function` objects: callables that bind like Python functions, carry a real
// inspect.Signature, and pickle by reference to their module and qualified name.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pyhost {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Parameters and bound arguments

enum class Kind { positional, keyword_only, var_positional, var_keyword };

struct Param {
    std::string name;
    py::object default_value;  // null handle: no default
    Kind kind = Kind::positional;
    bool has_default() const { return static_cast<bool>(default_value); }
};

// A required parameter that may be given by position or keyword.
Param arg(std::string name);
// A parameter with a default. The default object is shared by every call, as in Python.
Param arg(std::string name, py::object default_value);
// A keyword-only parameter (after `*`); without a default it is required.
Param kwonly(std::string name);
Param kwonly(std::string name, py::object default_value);
// `*args` and `**kwargs`.
Param varargs(std::string name = "args");
Param varkw(std::string name = "kwargs");

// The arguments of one call, bound to the parameters as Python binds them.
class Call {
public:
    Call(const std::vector<Param>* params, std::vector<py::object> values, std::vector<bool> given)
        : params_(params), values_(std::move(values)), given_(std::move(given)) {}

    // The value bound to a parameter (its default when not given).
    py::object operator[](std::string_view name) const;
    py::object operator[](size_t index) const { return values_.at(index); }
    // The first positional parameter, `self` or `cls` for methods.
    py::object self() const { return values_.at(0); }
    // Whether the caller passed this parameter (rather than taking its default).
    bool given(std::string_view name) const;
    // `*args` as a tuple and `**kwargs` as a dict (empty when the function has none).
    py::tuple varargs() const;
    py::dict varkw() const;

private:
    size_t index_of(std::string_view name) const;
    const std::vector<Param>* params_;
    std::vector<py::object> values_;
    std::vector<bool> given_;
};

using Body = std::function<py::object(Call&)>;

// ---------------------------------------------------------------------------------------
// Modules

// Registers pyhost's own types in an extension module. Call first in PYBIND11_MODULE.
void init(py::module_& m);

// A module's global namespace, as a Python module's globals: names it imports live in the
// module's own dictionary and are looked up there at call time, so callers and tests can
// replace them.
class Module {
public:
    explicit Module(py::module_ m);
    const py::module_& module() const { return m_; }
    std::string name() const;
    // The module's global `name`; NameError when it does not exist.
    py::object operator()(const char* name) const;
    bool has(const char* name) const;
    void set(const char* name, py::handle value) const;
    // `import module as alias`, `from module import attr as alias` (a submodule is imported,
    // a missing name raises ImportError, as the statement does).
    py::object import(const char* alias, const char* module) const;
    py::object import_from(const char* alias, const char* module, const char* attr) const;
    // Defines a module-level function that pickles by reference to this module.
    py::object def(const std::string& name, std::vector<Param> params, Body body,
                   const std::string& doc = "") const;

private:
    py::module_ m_;
    py::dict globals_;
};

// A callable object bound into Python like a function (see the file comment).
py::object make_function(const std::string& name, const std::string& qualname,
                         const std::string& module, std::vector<Param> params, Body body,
                         const std::string& doc = "");

// ---------------------------------------------------------------------------------------
// Classes

class ClassBuilder {
public:
    ClassBuilder(const Module& module, std::string name, std::vector<py::object> bases,
                 std::string doc = "");

    // An instance method; the first parameter is the instance (name it "self").
    ClassBuilder& def(const std::string& name, std::vector<Param> params, Body body,
                      const std::string& doc = "");
    ClassBuilder& def_static(const std::string& name, std::vector<Param> params, Body body,
                             const std::string& doc = "");
    // The first parameter is the class (name it "cls").
    ClassBuilder& def_class(const std::string& name, std::vector<Param> params, Body body,
                            const std::string& doc = "");
    ClassBuilder& property(const std::string& name, Body getter, Body setter = nullptr,
                           const std::string& doc = "");
    ClassBuilder& attr(const std::string& name, py::object value);

    // Creates the class with the metaclass of its bases, sets it on the module and returns it.
    py::object build();

private:
    py::object function(const std::string& name, std::vector<Param> params, Body body,
                        const std::string& doc);
    const Module& module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
};

// ---------------------------------------------------------------------------------------
// Exceptions and logging

// Raises the Python exception `type` with the single argument `text`.
[[noreturn]] void raise(py::handle type, const std::string& text);
[[noreturn]] void raise(py::handle type, py::handle argument);
// scikit-learn's NotFittedError with the given text.
[[noreturn]] void raise_not_fitted(const std::string& text);

// A caught Python exception (or a C++ one, turned into RuntimeError).
struct Failure {
    py::object type, value, trace;
    std::string text() const;          // str(exception)
    // str(exception) cut to a few hundred characters (pyhost/quoting.hpp): the form a
    // message, a log line or an answer quotes, since a library's text may carry the data.
    std::string brief() const;
    bool is(py::handle type) const;    // isinstance check
    py::tuple exc_info() const;        // (type, value, traceback)
    [[noreturn]] void reraise() const;
};

// Runs `body`; a failure that is an Exception (never a BaseException only, such as
// KeyboardInterrupt or SystemExit) goes to `on_failure`, whose result is returned.
py::object guard(const std::function<py::object()>& body,
                 const std::function<py::object(const Failure&)>& on_failure);

// logger.exception(message) with the failure's traceback passed explicitly.
void log_exception(py::handle logger, const std::string& message, const Failure& failure);

// ---------------------------------------------------------------------------------------
// Small conveniences

// Keyword arguments for a call: callable(**kwargs({{"X", X}, {"y", y}})).
py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items);

// The usual fit_transform body: self.fit(X=X, y=y), then return self.transform(X=X, y=y).
py::object fit_then_transform(Call& call);

py::object import(const char* module);           // importlib.import_module
// `from module import a, b`: the named attributes, in order; a listed submodule the package
// lacks is imported; a missing name raises ImportError("cannot import name ...").
py::list import_names(const char* module, std::initializer_list<const char*> names);
py::object builtin(const char* name);            // builtins.<name>
bool truthy(py::handle value);                   // bool(value), raising what __bool__ raises
bool less_than(py::handle a, py::handle b);      // a < b, raising what the comparison raises
// A scalar the data-frame library counts as missing (None, NaN, NaT, NA); never true for a
// list or array.
bool is_missing(py::handle value);
py::object none();
py::object kw_call(py::handle callable, py::dict kwargs);
std::string str(py::handle obj);                 // str(obj)
std::string repr(py::handle obj);                // repr(obj)
// isinstance, hasattr and getattr with a default: use pybind11's own (py::isinstance(obj,
// type), py::hasattr, py::getattr(obj, name, fallback)); they are found unqualified.

}  // namespace pyhost
