#include "pyhost/estimators.hpp"

#include <utility>

namespace pyhost {

namespace {

// Whether a parameter still holds what it held: the same object, or one equal to it. A
// comparison that fails or gives no single truth value (two frames) counts as a change.
bool same_value(py::handle before, py::handle now) {
    if (before.ptr() == now.ptr()) return true;
    if (!before || !now) return false;
    const int equal = PyObject_RichCompareBool(before.ptr(), now.ptr(), Py_EQ);
    if (equal < 0) {
        PyErr_Clear();
        return false;
    }
    return equal == 1;
}

}  // namespace

void def_set_params(ClassBuilder& cls, std::initializer_list<const char*> sources, Derive derive) {
    def_set_params(cls, {Derivation{std::vector<std::string>(sources.begin(), sources.end()),
                                    std::move(derive)}});
}

void def_set_params(ClassBuilder& cls, std::vector<Derivation> derivations) {
    cls.def("set_params", {arg("self"), varkw("params")},
            [derivations = std::move(derivations)](Call& c) -> py::object {
                py::object self = c.self();
                py::dict params = c.varkw();
                // The objects the source parameters and the parameters given hold before the
                // call (null: not set); a nested `a__b` names a setting of the object `a` holds.
                std::vector<std::pair<std::string, py::object>> before;
                auto remember = [&](const std::string& name) {
                    for (const auto& [known, old] : before)
                        if (known == name) return;
                    before.emplace_back(name, py::getattr(self, name.c_str(), py::object()));
                };
                for (const auto& d : derivations)
                    for (const auto& name : d.sources) remember(name);
                for (auto item : params) {
                    const std::string name = py::str(item.first);
                    if (name.find("__") == std::string::npos) remember(name);
                }
                import("sklearn.base").attr("BaseEstimator").attr("set_params")(self, **params);
                auto changed = [&](const std::string& name) {
                    for (const auto& [source, old] : before)
                        if (source == name)
                            return !same_value(old, py::getattr(self, name.c_str(), py::object()));
                    return false;
                };
                // Decided before any derive runs, as a derive may rewrite a parameter.
                std::vector<bool> renew;
                for (const auto& d : derivations) {
                    bool any = false;
                    for (const auto& name : d.sources) any = any || changed(name);
                    renew.push_back(any);
                }
                try {
                    for (std::size_t i = 0; i < derivations.size(); ++i)
                        if (renew[i]) derivations[i].derive(self);
                } catch (...) {
                    for (const auto& [name, old] : before)
                        if (old) py::setattr(self, name.c_str(), old);
                    throw;
                }
                return self;
            },
            "Sets the parameters, then derives from them what the constructor derives.");
}

}  // namespace pyhost
