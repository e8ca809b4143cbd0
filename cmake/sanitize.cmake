# QM_SANITIZE=address|thread: a build folder of its own with every target (program, libraries,
# tests and their helper programs) compiled and linked under the sanitizers.
#   address: AddressSanitizer, its leak checker and UndefinedBehaviorSanitizer (UB is fatal)
#   thread:  ThreadSanitizer; __SANITIZE_THREAD__ then turns on core/tsan.h's annotations
# scripts/test-sanitizers.sh builds both and runs the suite under each.
set(QM_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE QM_SANITIZE PROPERTY STRINGS "" address thread)

if(QM_SANITIZE STREQUAL "address")
  set(QM_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(QM_SANITIZE STREQUAL "thread")
  set(QM_SANITIZE_FLAGS -fsanitize=thread)
elseif(NOT QM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QM_SANITIZE must be empty, address or thread")
endif()

if(QM_SANITIZE_FLAGS)
  add_compile_options(${QM_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${QM_SANITIZE_FLAGS})
  # g++ 12 sees uninitialised reads inside <regex> that are not there once the sanitizers have
  # rewritten the code; the warning stays on (and an error) in every other build.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# Benchmarks measure speed, which means nothing under a sanitizer: not built there.
if(QM_SANITIZE)
  set(CMAKE_DISABLE_FIND_PACKAGE_benchmark TRUE)
endif()
