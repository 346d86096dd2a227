# Build switches shared by every module.
option(VELTRANE_BUILD_TESTS "Build the GoogleTest suites" ON)
option(VELTRANE_BUILD_BENCH "Build the benchmarks in bench/" OFF)
option(VELTRANE_FUZZ "Build the libFuzzer program, with libFuzzer's coverage in all code (clang, ASan)" OFF)
option(VELTRANE_UNITY_BUILD "Compile each target's sources in batches (fewer, larger translation units)" OFF)
option(VELTRANE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (the CI presets turn this on)" OFF)
# Debian's Qt is not built with ThreadSanitizer, whose reports from Qt's own
# threads would be noise; the widget code runs on the GUI thread alone, so the
# TSan build leaves the Qt targets out (the ASan build and the default one keep them).
option(VELTRANE_QT "Build the Qt desktop application, the annotation workspace and their tests" ON)
set(VELTRANE_SANITIZER "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set_property(CACHE VELTRANE_SANITIZER PROPERTY STRINGS "" address thread)

# Rebuilds after a branch switch or a clean folder come from the cache, and so
# does a fresh clone at another path (CI's): ccache takes paths under the
# source root as relative to the build folder (base_dir), and the compiler
# names files relative to the root in __FILE__ and the debug information, so
# that neither the clone's path nor the build folder's is part of a key. The
# unity batches include their sources by absolute path, so ccache's direct
# mode misses them in a new clone; they hit through its preprocessor mode.
find_program(VELTRANE_CCACHE ccache)
if(VELTRANE_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${VELTRANE_CCACHE})
    endif()
  endforeach()
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Unity builds: a target's sources are compiled in batches, so the heavy
# headers (asio, nlohmann/json, GoogleTest) are parsed and their templates
# instantiated once a batch instead of once a file. File-local names must
# therefore differ between the files of a target.
set(VELTRANE_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")
if(VELTRANE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VELTRANE_UNITY_BATCH_SIZE})
  # GCC takes a type from an anonymous namespace in an included .cpp for one
  # from a header; in a batch that is only the next file of the same target.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

# Linking is a good part of a build of many test programs: mold, else lld,
# when installed, instead of the system's ld.
set(VELTRANE_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the compiler's own), mold, lld or system")
set_property(CACHE VELTRANE_LINKER PROPERTY STRINGS auto mold lld system)
set(_veltrane_linker "")
if(VELTRANE_LINKER STREQUAL "auto")
  find_program(VELTRANE_MOLD ld.mold)
  find_program(VELTRANE_LLD ld.lld)
  if(VELTRANE_MOLD)
    set(_veltrane_linker mold)
  elseif(VELTRANE_LLD)
    set(_veltrane_linker lld)
  endif()
elseif(NOT VELTRANE_LINKER STREQUAL "system")
  set(_veltrane_linker ${VELTRANE_LINKER})
endif()
if(_veltrane_linker)
  add_link_options(-fuse-ld=${_veltrane_linker})
endif()

set(_veltrane_san_flags "")
if(VELTRANE_SANITIZER STREQUAL "address")
  set(_veltrane_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VELTRANE_SANITIZER STREQUAL "thread")
  set(_veltrane_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELTRANE_SANITIZER STREQUAL "")
  message(FATAL_ERROR "VELTRANE_SANITIZER must be empty, 'address' or 'thread'")
endif()
if(VELTRANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT VELTRANE_SANITIZER STREQUAL "address")
    message(FATAL_ERROR "VELTRANE_FUZZ needs clang and VELTRANE_SANITIZER=address (the 'asan' or 'fuzz' preset)")
  endif()
  # Coverage for the fuzzer's guidance; programs other than the fuzzer take the
  # sanitizer runtime's empty hooks.
  list(APPEND _veltrane_san_flags -fsanitize=fuzzer-no-link)
endif()
if(_veltrane_san_flags)
  add_compile_options(${_veltrane_san_flags})
  add_link_options(${_veltrane_san_flags})
endif()
# The sanitizer presets run tests with this symbolizer: without it reports
# carry no function names and suppressions by function name match nothing.
if(VELTRANE_SANITIZER AND NOT EXISTS /usr/lib/llvm-14/bin/llvm-symbolizer)
  message(WARNING "/usr/lib/llvm-14/bin/llvm-symbolizer is missing (Debian's llvm-14): "
                  "sanitizer reports will lack names and suppressions by name will not match")
endif()
# A sanitizer build's programs are not position independent: the sanitizers'
# descriptors put millions of pointers in .data, which a PIE relocates, page
# by page, every time a test process starts (half its start-up time).
if(VELTRANE_SANITIZER)
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()

# qpdf 11's JSON.hh does not compile with clang 14 and libstdc++ 12 in C++20
# (a vector of its own incomplete class): sources that include qpdf's headers
# are C++17 there, kept out of the unity batch. Call from the directory that
# makes their target.
function(veltrane_qpdf_sources)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-std=c++17" SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# Applied to every target of ours (not to third-party code).
# Warnings are errors only where asked (the presets): a distribution's newer
# compiler must not fail a plain build over a warning it has just learned.
function(veltrane_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VELTRANE_WARNINGS_AS_ERRORS}>:-Werror>)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
endfunction()

# Paths of the build a target's code needs (a helper program, a fixture):
# veltrane_paths(target NAME value ...) makes each NAME a const char* naming
# its value. The values live in a generated source of their own, compiled
# apart: as -D flags they would put the clone's path in the compile key of
# every batch of the target, and no other clone would hit the cache for them.
function(veltrane_paths target)
  set(declarations "")
  set(definitions "")
  while(ARGN)
    list(POP_FRONT ARGN name value)
    string(APPEND declarations "extern const char* const veltrane_path_${name};\n")
    string(APPEND definitions "const char* const veltrane_path_${name} = \"${value}\";\n")
    target_compile_definitions(${target} PRIVATE ${name}=::veltrane_path_${name})
  endwhile()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  file(GENERATE OUTPUT ${base}.h CONTENT "#pragma once\n${declarations}")
  file(GENERATE OUTPUT ${base}.cpp CONTENT "${definitions}")
  set_source_files_properties(${base}.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${base}.cpp)
  target_compile_options(${target} PRIVATE "SHELL:-include ${base}.h")
endfunction()

# A module library: veltrane_library(name SOURCES ... DEPS ... PRIVATE ...)
# DEPS are the libraries its headers show (users get them too); PRIVATE the
# ones only its sources use, so the target graph shows what each module needs.
function(veltrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  veltrane_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE})
endfunction()

# A GoogleTest executable registered with CTest. TIMEOUT (seconds a test,
# default 120) is the "it ends" bound; raise it for tests whose waits for
# progress are long on a busy machine. LABELS: ctest labels of every test in
# it (for example "qt", which the sanitizer stages choose by).
function(veltrane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  veltrane_defaults(${name})
  target_link_libraries(${name} PRIVATE veltrane_test_main GTest::gtest GTest::gmock ${ARG_DEPS})
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
