# qm_module(<target> SOURCES <files...> DEPS <targets...>)
# A static library when it has sources, an interface library while it has none yet,
# so that a module can be declared before its first .cpp exists.
function(qm_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# qm_test_suite(<target> LABEL <unit|e2e> SOURCES <files...> DEPS <targets...>)
# One GoogleTest executable; every test in it is registered with ctest under the label.
function(qm_test_suite name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The sanitizers slow every test down (ThreadSanitizer the most): their deadlines grow alike.
  if(QM_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # The ThreadSanitizer build runs the unit tests only: its end-to-end suites are neither built nor
  # registered.
  if(QM_SANITIZE STREQUAL "thread" AND T_LABEL STREQUAL "e2e")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  # End-to-end tests share one X display (focus, key grabs, the tray): they take turns.
  set(lock_props)
  if(T_LABEL STREQUAL "e2e")
    set(lock_props RESOURCE_LOCK x_display)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock_props})
endfunction()

# qm_embed_text(<target> <file> HEADER <header> NAMESPACE <namespace> FUNCTION <name>)
# Embeds a text file (a page script) into the target when it is built: the table generator writes
# a source that defines `std::string_view <namespace>::<name>()`, declared by the header, which
# answers the file's bytes.
function(qm_embed_text target file)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE;FUNCTION" "" ${ARGN})
  get_filename_component(file ${file} ABSOLUTE)
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND qm_generate_tables text ${out} ${E_HEADER} ${E_NAMESPACE} ${E_FUNCTION} ${file}
    DEPENDS qm_generate_tables ${file}
    COMMENT "Embedding ${name}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES SKIP_AUTOGEN ON)
  target_sources(${target} PRIVATE ${out})
endfunction()
