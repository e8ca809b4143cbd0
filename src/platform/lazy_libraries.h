#pragma once
// libcurl and libgit2 are loaded when the program first uses them, not when it starts: their
// chains of dependencies (TLS, LDAP, SSH, Kerberos...) cost start-up time while neither is
// needed before the first update check or the first diff. The program does not link them; it
// calls the few functions of theirs it needs through the tables below, which the first call of
// curl_functions() or git2_functions() fills from the loaded library. Only the libraries'
// types and constants are taken from their headers.
//
// A library (or one of its functions) that cannot be loaded ends the process with the message
// and code (127) with which the system's loader would have refused to start it, so that no
// caller goes on with a silent failure.
//
// Threads: any; each library is loaded once, under the C++ guarantee for function-local statics.
#include <curl/curl.h>
#include <git2.h>

#include <string_view>

namespace qm::platform {

// libcurl's functions the program calls, each of its own type (easy_setopt and easy_getinfo
// stay variadic: call them as the library's own functions are called).
struct CurlFunctions {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
};

// libgit2's functions the program calls, each of its own type.
struct Git2Functions {
    decltype(&::git_libgit2_init) libgit2_init;
    decltype(&::git_diff_options_init) diff_options_init;
    decltype(&::git_diff_buffers) diff_buffers;
};

// The tables, filled on the first call (which loads the library) and unchanged after.
const CurlFunctions& curl_functions();
const Git2Functions& git2_functions();

// True when the library with this file name (its SONAME, such as "libcurl.so.4") is loaded in
// the process. For tests.
bool is_library_loaded(std::string_view soname);

}  // namespace qm::platform
