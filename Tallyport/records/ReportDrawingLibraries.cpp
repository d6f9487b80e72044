/*
 * Opens the six shared libraries with dlopen and fills a table of function pointers from them with
 * dlsym. This runs once, inside a function-local static, so concurrent first callers wait for one
 * result, and a failure is kept for the process rather than tried again. `loaded` and `loadError`
 * both read that result: the complete table, or the reason there is none.
 */
#include "Tallyport/records/ReportDrawingLibraries.h"

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace tallyport {

namespace {

// The libraries by the names their packages install them under (their ABI versions, unchanged
// for many years); the handles stay open for the process.
enum Library { glib, gobject, cairo, pixbuf, pango, pangocairo, libraryCount };
// In the order of `Library`, whose values index both these names and the handles.
constexpr const char* kLibraryNames[libraryCount] = {"libglib-2.0.so.0",  "libgobject-2.0.so.0",
                                                     "libcairo.so.2",     "libgdk_pixbuf-2.0.so.0",
                                                     "libpango-1.0.so.0", "libpangocairo-1.0.so.0"};

struct Loaded {
    std::optional<ReportDrawingLibraries> libraries;
    std::string error;
};

const Loaded& load() {
    static const Loaded loaded = [] {
        Loaded result;
        void* handles[libraryCount] = {};
        for (int i = 0; i < libraryCount; ++i) {
            handles[i] = ::dlopen(kLibraryNames[i], RTLD_NOW | RTLD_LOCAL);
            if (!handles[i]) {
                // Read before another dl call can replace the text.
                const char* why = ::dlerror();
                result.error = why ? why : std::string(kLibraryNames[i]) + " cannot be loaded";
                return result;
            }
        }
        ReportDrawingLibraries calls{};
        bool complete = true;
        const auto find = [&](auto& call, Library library, const char* name) {
            using Call = std::remove_reference_t<decltype(call)>;
            call = reinterpret_cast<Call>(::dlsym(handles[library], name));
            // The first missing call gives the message; later lookups still run but leave it
            // alone.
            if (!call && complete) {
                complete = false;
                result.error = std::string(kLibraryNames[library]) + " has no " + name;
            }
        };
// For example, X(glib, g_error_free) becomes find(calls.g_error_free, glib, "g_error_free").
#define TP_REPORT_DRAWING_FIND(library, name) find(calls.name, library, #name);
        TP_REPORT_DRAWING_CALLS(TP_REPORT_DRAWING_FIND)
#undef TP_REPORT_DRAWING_FIND
        if (complete) result.libraries = calls;
        return result;
    }();
    return loaded;
}

}  // namespace

const ReportDrawingLibraries* ReportDrawingLibraries::loaded() {
    const Loaded& l = load();
    return l.libraries ? &*l.libraries : nullptr;
}

const std::string& ReportDrawingLibraries::loadError() { return load().error; }

}  // namespace tallyport
