// The application's modules import each other as `modules.x.y`, while their own names are
// `app.modules.x.y`; the host's module path holds both the folder containing `app` and the
// folder `app` itself. Left alone, the import system would load a second copy of a module
// under the short name, with classes of its own. This finder answers every `modules...`
// import with the module imported under its `app.` name, so both names give one object.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost;

namespace {

constexpr const char* short_root = "modules";

bool is_short_name(const std::string& name) {
    return name == short_root || name.rfind(std::string(short_root) + ".", 0) == 0;
}

void register_finder(const Module& mod) {
    ClassBuilder loader(mod, "TwinLoader", {py::module_::import("builtins").attr("object")},
                        "Gives the module already imported under its full name.");
    // loader_state holds (full name, the module's own spec).
    loader.def("create_module", {arg("self"), arg("spec")}, [](Call& c) -> py::object {
        py::tuple state = c["spec"].attr("loader_state");
        return py::module_::import("sys").attr("modules")[state[0]];
    });
    loader.def("exec_module", {arg("self"), arg("module")}, [](Call& c) -> py::object {
        // The import system stamps the alias spec onto the module; give it back its own.
        py::object module = c["module"];
        py::tuple state = module.attr("__spec__").attr("loader_state");
        module.attr("__spec__") = state[1];
        return py::none();
    });
    py::object loader_cls = loader.build();

    ClassBuilder finder(mod, "TwinFinder", {py::module_::import("builtins").attr("object")},
                        "Maps `modules...` imports onto `app.modules...`.");
    finder.def(
        "find_spec", {arg("self"), arg("fullname"), arg("path", py::none()), arg("target", py::none())},
        [loader_cls](Call& c) -> py::object {
            std::string name = py::cast<std::string>(c["fullname"]);
            if (!is_short_name(name)) return py::none();
            std::string full = "app." + name;
            py::object module = import(full.c_str());
            py::object util = py::module_::import("importlib.util");
            py::dict kw;
            kw["is_package"] = hasattr(module, "__path__");
            py::object spec = util.attr("spec_from_loader")(name, loader_cls(), **kw);
            spec.attr("loader_state") = py::make_tuple(full, module.attr("__spec__"));
            return spec;
        });
    finder.build();
}

}  // namespace

PYBIND11_MODULE(_twin_names, m) {
    init(m);
    Module mod(m);
    register_finder(mod);

    mod.def("install", {arg("package_globals")}, [mod](Call& c) -> py::object {
        py::dict g = c["package_globals"];
        py::object sys = py::module_::import("sys");
        py::list meta_path = sys.attr("meta_path");
        py::object finder_cls = mod("TwinFinder");
        bool present = false;
        for (auto f : meta_path)
            if (py::isinstance(f, finder_cls)) present = true;
        if (!present) meta_path.insert(0, finder_cls());

        std::string name = py::cast<std::string>(g["__name__"]);
        if (name == short_root) {
            // Loaded through the short name before the finder stood: hand over to the full one.
            sys.attr("modules")[py::str(short_root)] = import("app.modules");
            return py::none();
        }
        // Stand-ins for the platform's own modules live in a tree of their own that
        // mirrors this one; let this package reach them.
        g["__path__"] = py::module_::import("pkgutil").attr("extend_path")(g["__path__"], name);
        return py::none();
    }, "Installs the short-name finder and extends the package path.");
}
