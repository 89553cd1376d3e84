# What a clean build costs: the test tree is built on every CI run, often on two cores.
#
# Precompiled headers. Most sources include the same standard and third-party headers
# (fmt, nlohmann/json, spdlog, Boost.Asio; gtest and gmock in the tests), and parsing them
# is most of a translation unit's time. They are compiled once per kind of target, one PCH
# for the sources and one for the test programs, and every target of that kind reuses it.
# GCC only takes a PCH compiled with the same macros, so every such target also gets the
# same thread flags (nuvra_common); -Winvalid-pch (added by CMake) says when one is refused.
option(NUVRA_PCH "Precompile the standard and third-party headers the sources share" ON)

set(nuvra_pch_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/logger.h>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/thread_pool.hpp>)
set(nuvra_test_pch_headers <gtest/gtest.h> <gmock/gmock.h>)

# The flags every source, test and benchmark target is compiled with (see above): the
# warnings too, since -Wpedantic changes what GCC predefines.
add_library(nuvra_common INTERFACE)
target_compile_options(nuvra_common INTERFACE -pthread ${NUVRA_WARNINGS})
target_link_libraries(nuvra_common INTERFACE Threads::Threads Boost::boost fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json)

if(NUVRA_PCH)
  set(nuvra_pch_anchor ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${nuvra_pch_anchor} CONTENT "// The translation unit the shared precompiled headers are built for.\n")
  add_library(nuvra_pch OBJECT ${nuvra_pch_anchor})
  target_link_libraries(nuvra_pch PRIVATE nuvra_common)
  target_precompile_headers(nuvra_pch PRIVATE ${nuvra_pch_headers})
  if(NUVRA_TESTS)
    add_library(nuvra_test_pch OBJECT ${nuvra_pch_anchor})
    target_link_libraries(nuvra_test_pch PRIVATE nuvra_common GTest::gtest GTest::gmock)
    target_precompile_headers(nuvra_test_pch PRIVATE ${nuvra_pch_headers} ${nuvra_test_pch_headers})
  endif()
endif()

# Unity builds. What a translation unit costs is mostly the templates it instantiates and
# compiles at -O2 (json, fmt, gtest, asio); sources compiled together in batches do that
# once per batch instead of once per file. What users run (scripts/release) is built file
# by file; its configuration check in scripts/test builds it in batches too.
if(NUVRA_RELEASE)
  set(nuvra_unity_default OFF)
else()
  set(nuvra_unity_default ON)
endif()
option(NUVRA_UNITY_BUILD "Compile each target's sources in batches" ${nuvra_unity_default})
set(NUVRA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
# Sources that define a file-local helper of the same name as another source of their target
# does (a logger() or log_module, parse_url(), now_epoch_ms(), a test's kState, kClientId or
# kUuid in an anonymous namespace), which would clash in one batch: compiled on their own, the
# rest of their target in batches. Whole targets compiled file by file cost a sixth of the
# build.
set(nuvra_unity_alone_sources
  src/audio_v3/dictation/commands.cpp
  src/audio_v3/dictation/dictation_capture_manager.cpp
  src/audio_v3/recording/recorder.cpp
  src/host/opener_scope.cpp
  src/recording_shared/service_config.cpp
  tests/google_oauth/loopback_listener_test.cpp
  tests/google_oauth/sign_in_test.cpp
  tests/legacy_recording/store_test.cpp
  tests/legacy_recording/sync/sync_http_test.cpp
  tests/legacy_recording/sync/sync_pass_test.cpp
  tests/session_credentials/session_store_test.cpp)

# nuvra_share_build_settings(<folder>...)
# Gives every executable and static library defined under the folders (recursively) the
# common flags, the unity batches and the matching precompiled header: the tests' one for
# the test programs and their support library (under tests/), the sources' one otherwise.
# Called once, after every folder was added.
function(nuvra_share_build_settings)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(options ${target} COMPILE_OPTIONS)
      # Instrumented builds (the fuzzer) keep their own flags.
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR options MATCHES "-fsanitize")
        continue()
      endif()
      target_link_libraries(${target} PRIVATE nuvra_common)
      if(NUVRA_UNITY_BUILD)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NUVRA_UNITY_BATCH_SIZE})
        get_target_property(sources ${target} SOURCES)
        foreach(source IN LISTS sources)
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE full)
          cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
          if(relative IN_LIST nuvra_unity_alone_sources)
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        endforeach()
        # In a batch a source's own types count as a header's, and GCC warns about their
        # file-local members; compiled alone it does not.
        target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      endif()
      if(NUVRA_PCH)
        get_target_property(source_dir ${target} SOURCE_DIR)
        if(source_dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)" AND TARGET nuvra_test_pch)
          set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM nuvra_test_pch)
        else()
          set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM nuvra_pch)
        endif()
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subdirs)
      nuvra_share_build_settings(${subdirs})
    endif()
  endforeach()
endfunction()

# The test tree links some twenty programs against the same static libraries with full debug
# information; lld does that in a fraction of the time the default linker takes. The release
# build keeps the toolchain's default linker.
if(NOT NUVRA_RELEASE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld NUVRA_HAVE_LLD)
  if(NUVRA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
