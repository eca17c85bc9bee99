/*
 * Defines Python functions and classes whose bodies are C++ lambdas. `make_function` wraps a Param
 * list and a Body in an instance of a hidden Function type. Its __call__ binds the arguments as
 * Python does (`bind`) and hands the resulting Call to the body, and its __get__ makes it bind as
 * a method. Module and ClassBuilder put such functions into a module's globals or into a class
 * namespace prepared by types.prepare_class, and `build` creates the class through its metaclass.
 * `init` must run before any function is made, as it registers Function; the rest are helpers for
 * raising, catching (`guard`, Failure) and importing.
 */
#include "pyhost/pyhost.hpp"
#include "pyhost/quoting.hpp"

#include <sstream>

namespace pyhost {

namespace {

// The callable behind every method and module function.
struct Function {
    // qualname leads every binding error, as in "Cls.fit()"; params keeps the declaration order
    // that bind depends on.
    std::string name;
    std::string qualname;
    std::vector<Param> params;
    Body body;
};

// plural(1, "x") gives "1 x" and plural(2, "x") gives "2 xs".
std::string plural(size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string quoted_list(const std::vector<std::string>& names) {
    // CPython's wording: 'a', 'b' and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // ["a"] gives 'a'; ["a", "b"] gives 'a' and 'b'; ["a", "b", "c"] gives ", " before 'b' and
        // ", and " before the last, so 'a', 'b', and 'c'.
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& text) {
    raise(PyExc_TypeError, text);
}

// Binds positional and keyword arguments to the parameters, as Python does for a function.
Call bind(const Function& f, const py::args& args, const py::kwargs& kwargs) {
    const auto& ps = f.params;
    const std::string who = f.qualname + "()";
    // Both are indexed like params; given marks what the caller supplied, as against defaults
    // filled in later.
    std::vector<py::object> values(ps.size());
    std::vector<bool> given(ps.size(), false);

    size_t n_positional = 0;
    std::optional<size_t> var_pos, var_kw;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].kind == Kind::positional) ++n_positional;
        if (ps[i].kind == Kind::var_positional) var_pos = i;
        if (ps[i].kind == Kind::var_keyword) var_kw = i;
    }

    const size_t n_args = args.size();
    // For params self, X, y=None and 4 arguments: required is 2 and n_positional is 3, so the text
    // is "f() takes from 2 to 3 positional arguments but 4 were given"; self counts, as in Python.
    if (n_args > n_positional && !var_pos) {
        size_t required = 0;
        for (const auto& p : ps)
            if (p.kind == Kind::positional && !p.has_default()) ++required;
        std::string takes = required == n_positional
                                ? plural(n_positional, "positional argument")
                                : "from " + std::to_string(required) + " to " +
                                      plural(n_positional, "positional argument");
        type_error(who + " takes " + takes + " but " + std::to_string(n_args) +
                   (n_args == 1 ? " was given" : " were given"));
    }
    size_t pi = 0;
    py::list extra_pos;
    // Arguments fill the positional parameters in declaration order, skipping the other kinds;
    // once those run out, the rest go to *args.
    for (size_t ai = 0; ai < n_args; ++ai) {
        while (pi < ps.size() && ps[pi].kind != Kind::positional) ++pi;
        if (pi < ps.size() && ai < n_positional) {
            values[pi] = py::reinterpret_borrow<py::object>(args[ai]);
            given[pi] = true;
            ++pi;
        } else {
            extra_pos.append(args[ai]);
        }
    }
    py::dict extra_kw;
    for (auto item : kwargs) {
        std::string key = py::cast<std::string>(item.first);
        bool placed = false;
        for (size_t i = 0; i < ps.size(); ++i) {
            // Only positional and keyword-only parameters match by name, so a keyword named like
            // the *args or **kwargs parameter goes into **kwargs or is refused.
            if ((ps[i].kind == Kind::positional || ps[i].kind == Kind::keyword_only) &&
                ps[i].name == key) {
                // A name already filled by a positional argument is a duplicate.
                if (given[i]) type_error(who + " got multiple values for argument '" + key + "'");
                values[i] = py::reinterpret_borrow<py::object>(item.second);
                given[i] = true;
                placed = true;
                break;
            }
        }
        if (!placed) {
            if (!var_kw) type_error(who + " got an unexpected keyword argument '" + key + "'");
            // The extra keyword is kept under its original key object.
            extra_kw[item.first] = item.second;
        }
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (given[i]) continue;
        // The variadic parameters are never marked given, so they always get their collected tuple
        // or dict here, empty when nothing was left over.
        if (ps[i].kind == Kind::var_positional) {
            values[i] = py::tuple(extra_pos);
        } else if (ps[i].kind == Kind::var_keyword) {
            values[i] = extra_kw;
        } else if (ps[i].has_default()) {
            // The default object is shared by every call that falls back to it, as Python shares
            // its defaults.
            values[i] = ps[i].default_value;
        } else if (ps[i].kind == Kind::positional) {
            missing_pos.push_back(ps[i].name);
        } else {
            missing_kw.push_back(ps[i].name);
        }
    }
    // Missing positional arguments are reported before keyword-only ones, and only the first of
    // the two errors is raised.
    if (!missing_pos.empty())
        type_error(who + " missing " + plural(missing_pos.size(), "required positional argument") +
                   ": " + quoted_list(missing_pos));
    if (!missing_kw.empty())
        type_error(who + " missing " + plural(missing_kw.size(), "required keyword-only argument") +
                   ": " + quoted_list(missing_kw));
    // The Call keeps a pointer to f.params, so the Function must outlive it; in __call__ it does.
    return Call(&f.params, std::move(values), std::move(given));
}

// The signature is validated as inspect.Signature validates it, so a parameter order Python would
// reject, such as a required positional after a defaulted one, raises ValueError here.
py::object make_signature(const std::vector<Param>& ps) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list out;
    for (const auto& p : ps) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        if (p.kind == Kind::keyword_only) kind = "KEYWORD_ONLY";
        if (p.kind == Kind::var_positional) kind = "VAR_POSITIONAL";
        if (p.kind == Kind::var_keyword) kind = "VAR_KEYWORD";
        py::dict kw;
        if (p.has_default()) kw["default"] = p.default_value;
        // A default is passed only when there is one; otherwise the parameter is required.
        out.append(Parameter(p.name, Parameter.attr(kind), **kw));
    }
    return inspect.attr("Signature")(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------

Param arg(std::string name) { return Param{std::move(name), py::object(), Kind::positional}; }
Param arg(std::string name, py::object d) {
    // A null default means there is none, so an explicit null is stored as None and keeps the
    // parameter optional.
    if (!d) d = py::none();
    return Param{std::move(name), std::move(d), Kind::positional};
}
Param kwonly(std::string name) { return Param{std::move(name), py::object(), Kind::keyword_only}; }
Param kwonly(std::string name, py::object d) {
    if (!d) d = py::none();
    return Param{std::move(name), std::move(d), Kind::keyword_only};
}
Param varargs(std::string name) { return Param{std::move(name), py::object(), Kind::var_positional}; }
Param varkw(std::string name) { return Param{std::move(name), py::object(), Kind::var_keyword}; }

// A linear search by name; an unknown name is a C++ logic_error, not a Python error.
size_t Call::index_of(std::string_view name) const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].name == name) return i;
    throw std::logic_error("no parameter named " + std::string(name));
}
// For an optional parameter that was not supplied, this is its default.
py::object Call::operator[](std::string_view name) const { return values_[index_of(name)]; }
bool Call::given(std::string_view name) const { return given_[index_of(name)]; }
// With no *args parameter declared, the result is an empty tuple.
py::tuple Call::varargs() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::var_positional) return values_[i];
    return py::tuple();
}
py::dict Call::varkw() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::var_keyword) return values_[i];
    return py::dict();
}

// ---------------------------------------------------------------------------------------

void init(py::module_& m) {
    // Returns early once Function is registered, so a second init does nothing.
    if (py::detail::get_type_info(typeid(Function))) return;
    // dynamic_attr gives each instance the __dict__ that make_function fills.
    auto cls = py::class_<Function>(m, "Function", py::module_local(), py::dynamic_attr());
    cls
        .def("__call__",
             [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                 auto& f = self.cast<Function&>();
                 Call call = bind(f, args, kwargs);
                 py::object result = f.body(call);
                 // A null result from the body becomes None.
                 return result ? result : py::none();
             })
        .def("__get__",
             [](py::object self, py::object obj, py::object) -> py::object {
                 // Looked up on the class, the function stays itself; on an instance it becomes a
                 // bound method carrying that instance as the first argument.
                 if (obj.is_none()) return self;
                 // PyMethod_New returns a new reference, hence the steal.
                 return py::reinterpret_steal<py::object>(PyMethod_New(self.ptr(), obj.ptr()));
             },
             py::arg("obj"), py::arg("objtype") = py::none())
        .def("__reduce__",
             [](py::object self) { return self.attr("__qualname__"); })
        .def("__repr__", [](py::object self) {
            return "<function " + py::cast<std::string>(self.attr("__qualname__")) + ">";
        });
    // The type stays out of the module's namespace; this reference keeps it alive (a
    // collected type would take its registration with it).
    py::delattr(m, "Function");
    cls.inc_ref();
}

py::object make_function(const std::string& name, const std::string& qualname,
                         const std::string& module, std::vector<Param> params, Body body,
                         const std::string& doc) {
    // The signature is built before the params are moved into the Function.
    py::object sig = make_signature(params);
    py::object f = py::cast(Function{name, qualname, std::move(params), std::move(body)},
                            py::return_value_policy::move);
    py::dict d = f.attr("__dict__");
    d["__name__"] = name;
    d["__qualname__"] = qualname;
    d["__module__"] = module;
    // An empty doc becomes None rather than an empty text.
    d["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    d["__signature__"] = sig;
    return f;
}

// ---------------------------------------------------------------------------------------

Module::Module(py::module_ m) : m_(m), globals_(m.attr("__dict__")) {}

std::string Module::name() const { return py::cast<std::string>(m_.attr("__name__")); }

py::object Module::operator()(const char* name) const {
    // A missing global raises NameError with Python's wording.
    if (!globals_.contains(name))
        raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
    return globals_[name];
}
bool Module::has(const char* name) const { return globals_.contains(name); }
void Module::set(const char* name, py::handle value) const { globals_[name] = value; }

py::object Module::import(const char* alias, const char* module) const {
    // Qualified so the free import function is called, not this member.
    py::object mod = pyhost::import(module);
    globals_[alias] = mod;
    return mod;
}
py::object Module::import_from(const char* alias, const char* module, const char* attr) const {
    py::object value = pyhost::import_names(module, {attr})[0];
    globals_[alias] = value;
    return value;
}
py::object Module::def(const std::string& name, std::vector<Param> params, Body body,
                       const std::string& doc) const {
    // A module-level function's qualname is its plain name.
    py::object f = make_function(name, name, this->name(), std::move(params), std::move(body), doc);
    globals_[name.c_str()] = f;
    return f;
}

// ---------------------------------------------------------------------------------------

ClassBuilder::ClassBuilder(const Module& module, std::string name, std::vector<py::object> bases,
                           std::string doc)
    : module_(module), name_(std::move(name)) {
    py::list bl;
    for (auto& b : bases) bl.append(b);
    bases_ = py::tuple(bl);
    // prepare_class picks the metaclass from the bases and calls its __prepare__ for the
    // namespace; the third item it returns, the keywords, is not used.
    py::tuple prepared = py::module_::import("types").attr("prepare_class")(name_, bases_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    // __module__ and __qualname__ let repr and pickle find the class in this module.
    ns_["__module__"] = module_.name();
    ns_["__qualname__"] = name_;
    if (!doc.empty()) ns_["__doc__"] = doc;
}

py::object ClassBuilder::function(const std::string& name, std::vector<Param> params, Body body,
                                  const std::string& doc) {
    // A method's qualname is "Class.method".
    return make_function(name, name_ + "." + name, module_.name(), std::move(params),
                         std::move(body), doc);
}

ClassBuilder& ClassBuilder::def(const std::string& name, std::vector<Param> params, Body body,
                                const std::string& doc) {
    ns_[name.c_str()] = function(name, std::move(params), std::move(body), doc);
    return *this;
}
ClassBuilder& ClassBuilder::def_static(const std::string& name, std::vector<Param> params,
                                       Body body, const std::string& doc) {
    py::object f = function(name, std::move(params), std::move(body), doc);
    // Wrapped as staticmethod, so it is not bound to an instance when looked up.
    ns_[name.c_str()] = py::module_::import("builtins").attr("staticmethod")(f);
    return *this;
}
ClassBuilder& ClassBuilder::def_class(const std::string& name, std::vector<Param> params,
                                      Body body, const std::string& doc) {
    py::object f = function(name, std::move(params), std::move(body), doc);
    ns_[name.c_str()] = py::module_::import("builtins").attr("classmethod")(f);
    return *this;
}
ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, Body setter,
                                     const std::string& doc) {
    py::object fget = function(name, {arg("self")}, std::move(getter), "");
    py::object fset = py::none();
    // With no setter the property is read-only.
    if (setter) fset = function(name, {arg("self"), arg("value")}, std::move(setter), "");
    py::object d = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    ns_[name.c_str()] = py::module_::import("builtins").attr("property")(fget, fset, py::none(), d);
    return *this;
}
ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[name.c_str()] = std::move(value);
    return *this;
}
py::object ClassBuilder::build() {
    // Calling the metaclass creates the class from the namespace as it stands, and the class is
    // then bound in the module under its name.
    py::object cls = meta_(name_, bases_, ns_);
    module_.set(name_.c_str(), cls);
    return cls;
}

// ---------------------------------------------------------------------------------------

void raise(py::handle type, const std::string& text) {
    // The text becomes the exception's single argument; the throw carries the pending Python error
    // out through pybind11.
    PyErr_SetObject(type.ptr(), py::str(text).ptr());
    throw py::error_already_set();
}
void raise(py::handle type, py::handle argument) {
    PyErr_SetObject(type.ptr(), argument.ptr());
    throw py::error_already_set();
}
void raise_not_fitted(const std::string& text) {
    // The sklearn module is imported on each call.
    raise(py::module_::import("sklearn.exceptions").attr("NotFittedError"), text);
}

std::string Failure::text() const { return pyhost::str(value); }
std::string Failure::brief() const { return quote_text(text()); }
bool Failure::is(py::handle t) const { return PyObject_IsInstance(value.ptr(), t.ptr()) == 1; }
py::tuple Failure::exc_info() const { return py::make_tuple(type, value, trace); }
void Failure::reraise() const {
    // PyErr_Restore steals its references, so each is increased first to keep the Failure's own.
    PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), trace.inc_ref().ptr());
    throw py::error_already_set();
}

namespace {
Failure from_error(py::error_already_set& e) {
    Failure f{e.type(), e.value(), e.trace()};
    // A null traceback becomes None, so exc_info and reraise always get real objects.
    if (!f.trace) f.trace = py::none();
    return f;
}
}  // namespace

py::object guard(const std::function<py::object()>& body,
                 const std::function<py::object(const Failure&)>& on_failure) {
    std::optional<Failure> failure;
    try {
        return body();
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are handled; KeyboardInterrupt and SystemExit pass through.
        if (!e.matches(PyExc_Exception)) throw;
        failure = from_error(e);
    } catch (py::builtin_exception& e) {
        // pybind11's builtin exceptions are first set as Python errors, so on_failure always sees
        // a Python exception.
        e.set_error();
        py::error_already_set err;
        failure = from_error(err);
    } catch (std::exception& e) {
        // Any other C++ exception becomes a RuntimeError with its what() text.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        py::error_already_set err;
        failure = from_error(err);
    }
    // Every catch branch either rethrows or sets failure, so it holds a value here.
    return on_failure(*failure);
}

void log_exception(py::handle logger, const std::string& message, const Failure& failure) {
    py::dict kw;
    // The logger gets the traceback of this failure, not whatever exception is current.
    kw["exc_info"] = failure.exc_info();
    logger.attr("exception")(message, **kw);
}

// ---------------------------------------------------------------------------------------

py::object import(const char* module) {
    // importlib.import_module returns the named submodule itself, unlike a bare __import__ of a
    // dotted name without a from-list.
    return py::module_::import("importlib").attr("import_module")(module);
}
py::list import_names(const char* module, std::initializer_list<const char*> names) {
    py::object builtins = py::module_::import("builtins");
    py::list fromlist;
    for (const char* n : names) fromlist.append(py::str(n));
    // __import__ with a from-list returns the named module itself and, for a package, loads
    // the listed submodules it lacks, as the `from ... import` statement does.
    py::object leaf = builtins.attr("__import__")(module, py::none(), py::none(),
                                                  py::tuple(fromlist), 0);
    py::object sys_modules = py::module_::import("sys").attr("modules");
    py::list out;
    for (const char* n : names) {
        PyObject* value = PyObject_GetAttrString(leaf.ptr(), n);
        if (value) {
            out.append(py::reinterpret_steal<py::object>(value));
            continue;
        }
        // Only an AttributeError leads to the fallbacks; any other error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // A submodule set in the module cache but not (yet) on its package.
        py::object package = py::getattr(leaf, "__name__", py::none());
        std::string package_name = py::isinstance<py::str>(package)
                                       ? py::cast<std::string>(package)
                                       : std::string("<unknown module name>");
        // For module "pkg" and name "task" this looks up sys.modules["pkg.task"].
        py::object cached = sys_modules.attr("get")(package_name + "." + n);
        if (!cached.is_none()) {
            out.append(cached);
            continue;
        }
        py::object file = py::getattr(leaf, "__file__", py::none());
        std::string location = py::isinstance<py::str>(file) ? py::cast<std::string>(file)
                                                              : std::string("unknown location");
        // Worded as Python's failed from-import, "cannot import name 'x' from 'pkg' (location)".
        std::string text = "cannot import name " + pyhost::repr(py::str(n)) + " from " +
                           pyhost::repr(py::str(package_name)) + " (" + location + ")";
        // The ImportError also gets name and path set, the path only when __file__ is a text.
        PyErr_SetImportError(py::str(text).ptr(), py::str(package_name).ptr(),
                             py::isinstance<py::str>(file) ? file.ptr() : Py_None);
        throw py::error_already_set();
    }
    return out;
}
py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict kw;
    for (const auto& [name, value] : items) kw[name] = value;
    return kw;
}
py::object fit_then_transform(Call& call) {
    py::object self = call.self();
    // The call must have parameters named X and y; both are passed by keyword to fit and to
    // transform.
    py::dict kw = kwargs({{"X", call["X"]}, {"y", call["y"]}});
    // fit's return value is dropped, and transform is called on self.
    self.attr("fit")(**kw);
    return self.attr("transform")(**kw);
}
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
bool truthy(py::handle value) {
    // An object whose truth test fails raises instead of counting as false.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}
bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    py::object pd = py::module_::import("pandas");
    // Non-scalars such as lists and arrays never count as missing, so isna is only ever asked
    // about a single value.
    if (!truthy(pd.attr("api").attr("types").attr("is_scalar")(value))) return false;
    return truthy(pd.attr("isna")(value));
}
py::object none() { return py::none(); }
py::object kw_call(py::handle callable, py::dict kwargs) { return callable(**kwargs); }
std::string str(py::handle obj) { return py::cast<std::string>(py::str(obj)); }
std::string repr(py::handle obj) { return py::cast<std::string>(py::repr(obj)); }

bool less_than(py::handle a, py::handle b) {
    // A failed comparison, such as two types with no ordering, raises instead of giving false.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace pyhost
