/*
 * Defines, with C linkage, the few libcurl and libgit2 functions the program calls, so that the
 * linker binds the program's calls to these wrappers instead of to the libraries. The first call
 * of any wrapper names its library getter inside library_function's argument, which opens the
 * library with dlopen, and then resolves the library's own function with dlsym. Both the handle
 * and each function pointer are kept in function-local statics, so each is looked up once and kept
 * for the life of the process; nothing is ever closed. Failing either step ends the process.
 */
#include "platform/lazy_libraries.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <git2.h>
#include <link.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::platform {

namespace {

// The library's handle, loaded on the first call; the process ends when it cannot be loaded.
void* load_library(const char* soname)
{
    // RTLD_NOW binds all of the library's symbols now, so a missing dependency shows here and not
    // at some later call; RTLD_LOCAL keeps its symbols from resolving references of libraries
    // loaded after it.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // dlerror can answer null, and then the soname is printed in its place.
        std::fprintf(stderr, "error while loading shared libraries: %s\n", why ? why : soname);
        std::fflush(stderr);
        // _Exit runs no atexit handlers or static destructors, so nothing half set up runs after
        // the failure.
        std::_Exit(127);
    }
    return handle;
}

void* curl_library()
{
    // Initialised once even when threads race; a failed load never returns, so a null handle is
    // never kept.
    static void* const handle = load_library("libcurl.so.4");
    return handle;
}

void* git2_library()
{
    static void* const handle = load_library(QM_LIBGIT2_SONAME);
    return handle;
}

// The library's own function of the same name and type.
template <class Function> Function* library_function(void* library, const char* name)
{
    // Looking up through the library's handle searches that library and its dependencies, so it
    // finds libcurl's or libgit2's own function and not this file's wrapper of the same name.
    void* symbol = dlsym(library, name);
    if (!symbol) {
        std::fprintf(stderr, "error while loading shared libraries: no symbol %s\n", name);
        std::fflush(stderr);
        std::_Exit(127);
    }
    return reinterpret_cast<Function*>(symbol);
}

}  // namespace

bool is_library_loaded(std::string_view soname)
{
    void* handle = dlopen(std::string(soname).c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

}  // namespace qm::platform

using qm::platform::curl_library;
using qm::platform::git2_library;
using qm::platform::library_function;

// Each wrapper gets its own static `real`, typed by decltype from the header's declaration, so the
// pointer has exactly the declared signature.
#define QM_LIBRARY_FUNCTION(library, name) static auto* const real = library_function<decltype(name)>(library(), #name)

extern "C" {

CURLcode curl_global_init(long flags)
{
    QM_LIBRARY_FUNCTION(curl_library, curl_global_init);
    return real(flags);
}

CURL* curl_easy_init(void)
{
    QM_LIBRARY_FUNCTION(curl_library, curl_easy_init);
    return real();
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    QM_LIBRARY_FUNCTION(curl_library, curl_easy_setopt);
    // The option's number says the type of its one argument, as libcurl itself reads it.
    va_list args;
    va_start(args, option);
    CURLcode result;
    // An option's number is its type's base plus an index (long from 0, object pointers from
    // 10000, function pointers from 20000, curl_off_t from 30000, blobs from 40000); for example
    // CURLOPT_URL, 10002, is read as void*.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(curl, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(curl, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(curl, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = real(curl, option, va_arg(args, curl_off_t));
    else
        result = real(curl, option, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* curl)
{
    QM_LIBRARY_FUNCTION(curl_library, curl_easy_perform);
    return real(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    QM_LIBRARY_FUNCTION(curl_library, curl_easy_getinfo);
    // Every piece of information is written through a pointer.
    va_list args;
    va_start(args, info);
    // Exactly one variadic argument is read and passed on.
    void* out = va_arg(args, void*);
    va_end(args);
    return real(curl, info, out);
}

void curl_easy_cleanup(CURL* curl)
{
    QM_LIBRARY_FUNCTION(curl_library, curl_easy_cleanup);
    real(curl);
}

const char* curl_easy_strerror(CURLcode code)
{
    QM_LIBRARY_FUNCTION(curl_library, curl_easy_strerror);
    return real(code);
}

int git_libgit2_init(void)
{
    QM_LIBRARY_FUNCTION(git2_library, git_libgit2_init);
    return real();
}

int git_diff_options_init(git_diff_options* options, unsigned int version)
{
    QM_LIBRARY_FUNCTION(git2_library, git_diff_options_init);
    return real(options, version);
}

int git_diff_buffers(const void* old_buffer, size_t old_len, const char* old_as_path, const void* new_buffer,
                     size_t new_len, const char* new_as_path, const git_diff_options* options, git_diff_file_cb file_cb,
                     git_diff_binary_cb binary_cb, git_diff_hunk_cb hunk_cb, git_diff_line_cb line_cb, void* payload)
{
    QM_LIBRARY_FUNCTION(git2_library, git_diff_buffers);
    return real(old_buffer, old_len, old_as_path, new_buffer, new_len, new_as_path, options, file_cb, binary_cb,
                hunk_cb, line_cb, payload);
}

}  // extern "C"
