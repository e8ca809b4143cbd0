#include "platform/lazy_libraries.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::platform {

namespace {

[[noreturn]] void refuse(const char* why)
{
    std::fprintf(stderr, "error while loading shared libraries: %s\n", why);
    std::fflush(stderr);
    std::_Exit(127);
}

// The library's handle; the process ends when it cannot be loaded.
void* load_library(const char* soname)
{
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        refuse(why ? why : soname);
    }
    return handle;
}

// The library's function of this name, taken as the type the library's header declares for it;
// the process ends when the library lacks it.
template <class Function> Function library_function(void* library, const char* name)
{
    void* symbol = dlsym(library, name);
    if (!symbol)
        refuse((std::string("no symbol ") + name).c_str());
    return reinterpret_cast<Function>(symbol);
}

// The function of the library's own name, checked against the type its header declares.
#define QM_LIBRARY_FUNCTION(library, name) library_function<decltype(&::name)>(library, #name)

}  // namespace

const CurlFunctions& curl_functions()
{
    static const CurlFunctions functions = [] {
        void* library = load_library("libcurl.so.4");
        return CurlFunctions{
            .global_init = QM_LIBRARY_FUNCTION(library, curl_global_init),
            .easy_init = QM_LIBRARY_FUNCTION(library, curl_easy_init),
            .easy_setopt = QM_LIBRARY_FUNCTION(library, curl_easy_setopt),
            .easy_perform = QM_LIBRARY_FUNCTION(library, curl_easy_perform),
            .easy_getinfo = QM_LIBRARY_FUNCTION(library, curl_easy_getinfo),
            .easy_cleanup = QM_LIBRARY_FUNCTION(library, curl_easy_cleanup),
            .easy_strerror = QM_LIBRARY_FUNCTION(library, curl_easy_strerror),
        };
    }();
    return functions;
}

const Git2Functions& git2_functions()
{
    static const Git2Functions functions = [] {
        void* library = load_library(QM_LIBGIT2_SONAME);
        return Git2Functions{
            .libgit2_init = QM_LIBRARY_FUNCTION(library, git_libgit2_init),
            .diff_options_init = QM_LIBRARY_FUNCTION(library, git_diff_options_init),
            .diff_buffers = QM_LIBRARY_FUNCTION(library, git_diff_buffers),
        };
    }();
    return functions;
}

bool is_library_loaded(std::string_view soname)
{
    void* handle = dlopen(std::string(soname).c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

}  // namespace qm::platform
