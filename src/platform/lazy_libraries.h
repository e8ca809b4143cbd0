#pragma once
// libcurl and libgit2 are loaded when the program first calls them, not when it starts: their
// chains of dependencies (TLS, LDAP, SSH, Kerberos...) cost start-up time while neither is
// needed before the first update check or the first diff. This module defines the few
// functions of theirs the program calls (declared by <curl/curl.h> and <git2.h>), each of which
// loads its library on first use and forwards to the library's own function.
//
// A library that cannot be loaded ends the process with the message and code (127) with which
// the system's loader would have refused to start it, so that no caller goes on with a silent
// failure.
//
// Threads: any; loading happens once, under the C++ guarantee for function-local statics.
#include <string_view>

namespace qm::platform {

// True when the library with this file name (its SONAME, such as "libcurl.so.4") is loaded in
// the process. For tests.
bool is_library_loaded(std::string_view soname);

}  // namespace qm::platform
