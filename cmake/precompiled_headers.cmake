# Precompiled headers: the standard library and nlohmann/json for every library and program, with
# GoogleTest too for the test binaries. Targets compiled alike share one precompiled header, made
# once per build tree.
#
# A precompiled header is only valid with the flags and macro definitions it was made with, so the
# targets are grouped by their compile options (the fuzz build instruments some libraries and not
# others) and by whether they link GoogleTest (whose definitions the test header carries and every
# test binary has too). No other definition reaches these headers. A target the compiler finds
# different would have its header refused, and -Winvalid-pch with -Werror makes that an error
# rather than a slow build. Only the standard library and third-party headers are listed: a header
# of ours here would be seen by the libraries below it.
#
# g++ 12 drops the pragmas of a precompiled header, so libstdc++'s own silencing of its false
# -Warray-bounds and -Wstringop-* reports is lost: they come from its char_traits copies inlined
# into our code wherever a std::string is joined or moved, in a dozen sources at -O2 and more at
# -O3, and no pragma of ours can tell them from a report about our own code. In an optimised build
# with these headers those three warnings are therefore reported without failing it; everywhere
# else (Debug, other compilers, no precompiled headers) they stay errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(dravlin_pch_warnings
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds$<SEMICOLON>-Wno-error=stringop-overflow$<SEMICOLON>-Wno-error=stringop-overread>)
else()
  set(dravlin_pch_warnings)
endif()

set(DRAVLIN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(DRAVLIN_TEST_PCH_HEADERS <iostream> <random> <regex> <gtest/gtest.h>)

# CMake makes a precompiled header only along with a source of the target that owns it: an empty one.
set(dravlin_pch_source ${CMAKE_CURRENT_BINARY_DIR}/dravlin_pch.cpp)
file(CONFIGURE OUTPUT ${dravlin_pch_source} CONTENT "// The precompiled headers' own source: empty.\n")

# Every target defined in a directory and the directories below it.
function(dravlin_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    dravlin_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
foreach(dir ${dirs})
  dravlin_targets_below(${dir} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR own)
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(with_gtest OFF)
    if(TARGET GTest::gtest AND "GTest::gtest" IN_LIST libs)
      set(with_gtest ON)
    endif()
    # The group's precompiled header: the first target of its kind makes it.
    string(SHA1 group "${options}|${with_gtest}")
    string(SUBSTRING ${group} 0 8 group)
    set(pch dravlin_pch_${group})
    if(NOT TARGET ${pch})
      add_library(${pch} OBJECT ${dravlin_pch_source})
      set_target_properties(${pch} PROPERTIES COMPILE_OPTIONS "${options}")
      target_link_libraries(${pch} PRIVATE nlohmann_json::nlohmann_json)
      if(with_gtest)
        target_precompile_headers(${pch} PRIVATE ${DRAVLIN_PCH_HEADERS} ${DRAVLIN_TEST_PCH_HEADERS})
        target_link_libraries(${pch} PRIVATE GTest::gtest)
      else()
        target_precompile_headers(${pch} PRIVATE ${DRAVLIN_PCH_HEADERS})
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_options(${target} PRIVATE ${dravlin_pch_warnings})
  endforeach()
endforeach()
