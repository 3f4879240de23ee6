# Precompiled headers: the standard library, GoogleTest and OpenCV's core are parsed once per target group instead
# of once per source. CORVANE_PRECOMPILE_HEADERS=OFF builds without them (to check that each source includes what
# it uses).
option(CORVANE_PRECOMPILE_HEADERS "Precompile the common headers of the library, tests and benchmarks" ON)

# The standard headers most sources read.
set(CORVANE_PCH_STANDARD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <functional> <limits> <map> <memory> <mutex>
  <optional> <sstream> <stdexcept> <string> <string_view> <utility> <vector>)

# corvane_pch_exceptions(<target>)
# Builds without the target's precompiled header the sources it cannot serve: C sources, and sources with compile
# options of their own (e.g. -fno-math-errno; the header was made with the target's options). Runs when the calling
# directory is done, so it sees the sources and options added after the call.
function(corvane_pch_exceptions target)
  # Arguments of a deferred call are expanded when it runs: put the name in now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvane_pch_exceptions [[${target}]])")
endfunction()

function(_corvane_pch_exceptions target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(flags ${source} COMPILE_FLAGS)
    get_source_file_property(language ${source} LANGUAGE)
    if(options OR flags OR language STREQUAL "C" OR (NOT language AND source MATCHES "\\.c$"))
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# corvane_add_pch_owner(<name> HEADERS <header>... LINK <library>...)
# A target that only builds a precompiled header for executables linking <library>... to share (REUSE_FROM): it
# is compiled with their usage requirements and, like them, as position-independent executable code.
function(corvane_add_pch_owner name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LINK" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/PchOwner.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()
