# Build helpers shared by every folder.

# lld links the sanitizer builds' large test programs several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KORVA_HAVE_LLD)
if(KORVA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(_korva_san_flags "")
if(KORVA_SANITIZE STREQUAL "address")
  set(_korva_san_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KORVA_SANITIZE STREQUAL "thread")
  set(_korva_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KORVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVA_SANITIZE must be address, thread or empty")
endif()
if(KORVA_FUZZ)
  # Fuzz builds instrument everything for coverage; the targets add -fsanitize=fuzzer at link time.
  # clang 14's function-type check cannot compile the coroutine and Asio code ("Cannot
  # represent a difference across sections"): it is left out so that the net layer and
  # what is built on it can have targets too.
  set(_korva_san_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
endif()
if(_korva_san_flags)
  add_compile_options(${_korva_san_flags})
  add_link_options(${_korva_san_flags})
endif()

# Warnings are errors on our own code only. g++ 12 at -O2 takes Asio's coroutine frames, which
# come from its recycling allocator and go back through the frame's own operator delete, for a
# mismatched new and delete once both are inlined: a false positive on every coroutine.
set(KORVA_WARNINGS -Wall -Wextra -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
function(korva_target_defaults target)
  target_compile_options(${target} PRIVATE ${KORVA_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_property(GLOBAL APPEND PROPERTY KORVA_TARGETS ${target})
endfunction()

# korva_library(<folder> [SOURCES ...] DEPS ...): the static library korva_<folder>;
# without SOURCES it takes every .cpp file of the calling folder.
function(korva_library folder)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()  # a folder whose code is not written yet
  endif()
  add_library(korva_${folder} STATIC ${A_SOURCES})
  korva_target_defaults(korva_${folder})
  target_link_libraries(korva_${folder} PUBLIC ${A_DEPS})
endfunction()

# korva_add_gtest(<name> SOURCES ... LIBS ... [TSAN] [COST <seconds>]): one test program,
# run by ctest. TSAN marks the concurrent tests that scripts/test also runs under
# ThreadSanitizer. COST, its seconds in the ASan tree on a busy 2-core host (only their
# order matters), lets ctest -j start the long programs first in a tree that has no timings
# of its own yet.
function(korva_add_gtest name)
  cmake_parse_arguments(A "TSAN" "COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  korva_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "KORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR};KORVA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  set_property(GLOBAL APPEND PROPERTY KORVA_ALL_TESTS ${name})
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
  if(A_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY KORVA_TSAN_TESTS ${name})
  endif()
endfunction()

# korva_add_gtest_dir(<name> LIBS ... [TSAN] [COST <seconds>]): one test program made of
# every *_test.cpp of the calling folder.
function(korva_add_gtest_dir name)
  cmake_parse_arguments(A "TSAN" "COST" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(lib ${A_LIBS})
    if(lib MATCHES "^korva_" AND NOT TARGET ${lib})
      return()  # its library is not written yet
    endif()
  endforeach()
  set(opts)
  if(A_TSAN)
    list(APPEND opts TSAN)
  endif()
  if(A_COST)
    list(APPEND opts COST ${A_COST})
  endif()
  korva_add_gtest(${name} SOURCES ${srcs} LIBS ${A_LIBS} ${opts})
endfunction()

# korva_add_tool(<name> SOURCES ... LIBS ...): a program placed in <build>/bin.
function(korva_add_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  korva_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY KORVA_TOOLS ${name})
endfunction()

# Sources that several fuzz targets share (the parsers of src/, fuzz/corpus_main.cpp) are
# compiled once into an object library per file and set of LIBS, not once per target.
function(_korva_shared_objects out libs)
  string(MD5 key "${libs}")
  string(SUBSTRING "${key}" 0 8 key)
  set(objs "")
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER "korva_obj_${rel}_${key}" lib)
    if(NOT TARGET ${lib})
      add_library(${lib} OBJECT ${src})
      korva_target_defaults(${lib})
      target_link_libraries(${lib} PRIVATE ${libs})
    endif()
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# Splits SOURCES into the calling folder's own files and the shared ones (compiled once).
function(_korva_fuzz_sources out libs)
  set(own "")
  set(shared "")
  foreach(src ${ARGN})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR ${src} NORMALIZE mine)
    if(mine)
      list(APPEND own ${src})
    else()
      list(APPEND shared ${src})
    endif()
  endforeach()
  _korva_shared_objects(objs "${libs}" ${shared})
  set(${out} ${own} ${objs} PARENT_SCOPE)
endfunction()

# korva_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir> [OPTIONS <flag>...]): with
# KORVA_FUZZ a libFuzzer target listed in <build>/fuzz_targets.txt, one line each:
# name, seed corpus, then its OPTIONS (libFuzzer flags such as -max_len= and -dict=,
# which scripts/fuzz and the smoke run pass before their own); otherwise a program that
# runs the seed corpus through the same entry point, as an ordinary test.
function(korva_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(KORVA_FUZZ)
    _korva_fuzz_sources(srcs "${A_LIBS}" ${A_SOURCES})
    add_executable(${name} ${srcs})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    korva_target_defaults(${name})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)  # the targets' shared headers
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    list(JOIN A_OPTIONS " " opts)
    string(STRIP "${name} ${A_CORPUS} ${opts}" line)
    set_property(GLOBAL APPEND PROPERTY KORVA_FUZZERS "${line}")
  elseif(KORVA_TESTS)
    _korva_fuzz_sources(srcs "${A_LIBS}" ${A_SOURCES})
    _korva_shared_objects(runner "" ${CMAKE_SOURCE_DIR}/fuzz/corpus_main.cpp)  # standard library only
    add_executable(${name}_corpus ${srcs} ${runner})
    target_link_libraries(${name}_corpus PRIVATE ${A_LIBS})
    korva_target_defaults(${name}_corpus)
    target_include_directories(${name}_corpus PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
    add_test(NAME ${name}_corpus COMMAND ${name}_corpus ${A_CORPUS})
    set_property(GLOBAL APPEND PROPERTY KORVA_ALL_TESTS ${name}_corpus)
  endif()
endfunction()

# korva_add_bench(<name> SOURCES ... LIBS ...)
function(korva_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  korva_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Every target that a target links, through the libraries' public links.
function(_korva_link_closure target out)
  set(seen "")
  get_target_property(queue ${target} LINK_LIBRARIES)
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET "${t}" OR t IN_LIST seen)
      continue()  # a plain library name, a generator expression (link-only) or done
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    list(APPEND seen ${t})
    get_target_property(next ${t} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Precompiled headers: Asio, Beast, URL and nlohmann-json (and GoogleTest for the tests)
# cost every TU that includes them seconds of parsing. gcc uses a header only with the
# same macros, so one is built per set of linked targets that bring compile definitions
# or options (Boost's, hiredis's -D_FILE_OFFSET_BITS, GoogleTest's...) and every target
# with that set reuses it; a target whose flags differ anyway gets a warning and the
# plain headers, which is only slower. g++ only: clang rejects a mismatched header.
set(_korva_pch_headers
  <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket.hpp>
  <boost/url.hpp> <nlohmann/json.hpp>
  <algorithm> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <span>
  <sstream> <string> <string_view> <thread> <vector>)
function(_korva_apply_pch)
  if(NOT KORVA_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT TARGET korva_net)
    return()
  endif()
  # What every header has: the net library's links, and nlohmann-json's (whose
  # definitions are options that are off here).
  _korva_link_closure(korva_net common)
  list(APPEND common korva_net nlohmann_json::nlohmann_json)
  get_property(targets GLOBAL PROPERTY KORVA_TARGETS)
  foreach(target ${targets})
    _korva_link_closure(${target} deps)
    if(NOT korva_net IN_LIST deps AND NOT target STREQUAL korva_net)
      continue()  # no Asio: the headers would only add to its parse
    endif()
    list(REMOVE_ITEM deps ${common})
    set(flagged "")
    foreach(dep ${deps})
      get_target_property(defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(opts ${dep} INTERFACE_COMPILE_OPTIONS)
      if(defs OR opts)
        list(APPEND flagged ${dep})
      endif()
    endforeach()
    list(SORT flagged)
    set(headers ${_korva_pch_headers})
    if(GTest::gtest IN_LIST deps)
      list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
      list(APPEND flagged GTest::gmock)  # its include directory
    endif()
    string(MD5 key "${flagged}")
    string(SUBSTRING "${key}" 0 8 key)
    set(pch korva_pch_${key})
    if(NOT flagged)
      # The net library's own flags: its header is the one that the others with no
      # more flags than it reuse.
      set(pch korva_net)
      if(target STREQUAL korva_net)
        target_precompile_headers(korva_net PRIVATE ${headers})
        continue()
      endif()
    elseif(NOT TARGET ${pch})
      message(VERBOSE "${pch}: precompiled headers for the flags of ${flagged}")
      add_library(${pch} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
      target_compile_options(${pch} PRIVATE ${KORVA_WARNINGS})
      target_link_libraries(${pch} PRIVATE korva_net nlohmann_json::nlohmann_json ${flagged})
      target_precompile_headers(${pch} PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_options(${target} PRIVATE -Winvalid-pch -Wno-error=invalid-pch)
  endforeach()
endfunction()

# Aggregate targets: all_tests, tsan_tests, fuzzers.
function(korva_finish)
  _korva_apply_pch()
  get_property(all GLOBAL PROPERTY KORVA_ALL_TESTS)
  get_property(tsan GLOBAL PROPERTY KORVA_TSAN_TESTS)
  get_property(tools GLOBAL PROPERTY KORVA_TOOLS)
  get_property(fuzzers GLOBAL PROPERTY KORVA_FUZZERS)
  add_custom_target(all_tests)
  if(all OR tools)
    add_dependencies(all_tests ${all} ${tools})
  endif()
  if(TARGET korva)
    add_dependencies(all_tests korva)
  endif()
  add_custom_target(tsan_tests)
  if(tsan)
    add_dependencies(tsan_tests ${tsan})
  endif()
  set(lines "")
  set(targets "")
  foreach(f ${fuzzers})
    string(APPEND lines "${f}\n")
    string(REGEX REPLACE " .*" "" t "${f}")
    list(APPEND targets ${t})
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${lines}")
  add_custom_target(fuzzers)
  if(targets)
    add_dependencies(fuzzers ${targets})
  endif()
endfunction()
