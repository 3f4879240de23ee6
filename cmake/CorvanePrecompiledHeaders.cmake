# Precompiled headers: the standard library and OpenCV's core are parsed once for the library instead of once per
# source (the tests compile in batches instead: a header per test program would cost as much as it saves, and
# gigabytes of disk). CORVANE_PRECOMPILE_HEADERS=OFF builds without them (to check that each source includes what it
# uses).
option(CORVANE_PRECOMPILE_HEADERS "Precompile the common headers of the library" ON)

# The standard headers most sources read.
set(CORVANE_PCH_STANDARD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <functional> <limits> <map> <memory> <mutex>
  <optional> <sstream> <stdexcept> <string> <string_view> <utility> <vector>)

# corvane_precompile_headers(<target> <header>...)
# Precompiles the headers for the target's C++ sources. Sources it cannot serve are built without: C sources, and
# sources with compile options of their own (e.g. -fno-math-errno; the header was made with the target's options).
# The check runs when the calling directory is done, so it sees the sources and options added after the call.
function(corvane_precompile_headers target)
  if(NOT CORVANE_PRECOMPILE_HEADERS)
    return()
  endif()
  set(headers)
  foreach(header IN LISTS ARGN)
    string(REPLACE ">" "$<ANGLE-R>" header "${header}")
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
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
