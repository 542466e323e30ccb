// Loading the engine library.
#include "launch_trace.h"
#include "launcher.h"
#include "process_services.h"
#include "system_error.h"

void* LoadEngine(const char* path, EngineLookup lookup) {
    const char* way = "by name, through the search order";
    LibraryHandle engine = nullptr;
    if (lookup == EngineLookup::SearchOrder) {
        // A bare name has no folder to take imports from; the search order finds it and them.
        engine = LoadEngineLibrary(path, 0);
    } else {
        // The standard search would take the engine's imports from the program's folder first,
        // and programs run from folders where anybody can leave a library.
        way =
            "its imports from its folder and the system folder "
            "(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)";
        engine = LoadEngineLibrary(path, LIBRARY_SEARCH_DLL_LOAD_DIR | LIBRARY_SEARCH_SYSTEM32);
        if (engine == nullptr && LastSystemError() == SYSTEM_ERROR_INVALID_PARAMETER) {
            // A system without the search flags; this order, too, starts in the engine's folder.
            way =
                "search flags refused, its imports from its folder first "
                "(LOAD_WITH_ALTERED_SEARCH_PATH)";
            engine = LoadEngineLibrary(path, LIBRARY_ALTERED_SEARCH_PATH);
        }
    }
    if (engine == nullptr) {
        TraceFailure(LastSystemError(), "load", "%s, %s", path, way);
        return nullptr;
    }
    Trace("load", "%s, %s", path, way);
    if (lookup == EngineLookup::SearchOrder) {
        TraceLibraryFile("load", engine);
    }
    return engine;
}
