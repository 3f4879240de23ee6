# Steps of the install test, run as `cmake -D STEP=<step> -D ... -P InstallTest.cmake`:
#   install  installs the build into WORK_DIR/prefix and checks what is there, and that nothing else is
#   cxxhost  builds CxxHost out of tree with find_package(Corvane) and runs it
#   chost    compiles CHost.c with the flags of `pkg-config corvane` and runs it
#   headers  compiles every installed public header on its own (and the *Api.h ones as C)
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
set(library ${libdir}/libCorvane.so)
separate_arguments(compile_flags UNIX_COMMAND "${COMPILE_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")

# Runs a command; stops the test with its output when it fails. Its standard output lands in ${out}.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(JOIN " " line ${ARGN})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${line}\n${output}${errors}")
  endif()
  message(STATUS "ran: ${line}\n${output}${errors}")
  set(out "${output}" PARENT_SCOPE)
endfunction()

# Configures and builds the out-of-tree project ${source} in ${binary} against the prefix, from scratch.
function(build_project source binary)
  file(REMOVE_RECURSE ${binary})
  set(launchers)
  if(C_LAUNCHER)
    list(APPEND launchers -DCMAKE_C_COMPILER_LAUNCHER=${C_LAUNCHER})
  endif()
  if(CXX_LAUNCHER)
    list(APPEND launchers -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER})
  endif()
  run(${CMAKE_COMMAND} -S ${source} -B ${binary} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${launchers}
      "-DCMAKE_C_FLAGS=${COMPILE_FLAGS}" "-DCMAKE_CXX_FLAGS=${COMPILE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${ARGN})
  run(${CMAKE_COMMAND} --build ${binary} --parallel 2)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

  # Only the SDK's public parts: headers, the library and its links, the package files, the programs and the
  # command reference.
  set(allowed
      "${INCLUDEDIR}/corvane/[A-Za-z0-9_]+\\.h"
      "${LIBDIR}/libCorvane\\.so(\\.${SOVERSION}(\\.[0-9]+\\.[0-9]+)?)?"
      "${LIBDIR}/cmake/Corvane/Corvane(Config|ConfigVersion|Targets|Targets-[a-z]+)\\.cmake"
      "${LIBDIR}/pkgconfig/corvane\\.pc"
      "${BINDIR}/Pellwick"
      "${DOCDIR}/CommandReference\\.md")
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  foreach(file ${installed})
    set(known OFF)
    foreach(pattern ${allowed})
      if(file MATCHES "^${pattern}$")
        set(known ON)
      endif()
    endforeach()
    if(NOT known)
      message(FATAL_ERROR "installed a file that is no part of the SDK: ${file}")
    endif()
  endforeach()

  # Every public header of the source tree, no other.
  file(GLOB source_headers RELATIVE ${PROJECT_SOURCE_DIR}/modules/core/include/corvane
       ${PROJECT_SOURCE_DIR}/modules/core/include/corvane/*.h)
  file(GLOB installed_headers RELATIVE ${prefix}/${INCLUDEDIR}/corvane ${prefix}/${INCLUDEDIR}/corvane/*.h)
  list(SORT source_headers)
  list(SORT installed_headers)
  if(NOT source_headers STREQUAL installed_headers)
    message(FATAL_ERROR "installed headers ${installed_headers}\ndiffer from the public headers ${source_headers}")
  endif()

  set(required ${LIBDIR}/cmake/Corvane/CorvaneConfig.cmake ${LIBDIR}/cmake/Corvane/CorvaneConfigVersion.cmake
      ${LIBDIR}/cmake/Corvane/CorvaneTargets.cmake ${LIBDIR}/pkgconfig/corvane.pc)
  if(PELLWICK)
    list(APPEND required ${BINDIR}/Pellwick)
  endif()
  foreach(file ${required})
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()

  # libCorvane.so -> libCorvane.so.<major> -> libCorvane.so.<version>, the soname being the middle one.
  file(READ_SYMLINK ${library} link)
  if(NOT link STREQUAL "libCorvane.so.${SOVERSION}")
    message(FATAL_ERROR "libCorvane.so points at ${link}")
  endif()
  file(READ_SYMLINK ${libdir}/${link} link)
  if(NOT link STREQUAL "libCorvane.so.${VERSION}")
    message(FATAL_ERROR "libCorvane.so.${SOVERSION} points at ${link}")
  endif()
  run(${OBJDUMP} -p ${libdir}/libCorvane.so.${VERSION})
  if(NOT out MATCHES "SONAME +libCorvane\\.so\\.${SOVERSION}\n")
    message(FATAL_ERROR "libCorvane.so.${VERSION} lacks the soname libCorvane.so.${SOVERSION}")
  endif()
  # The installed library and program do not reach back into the build tree.
  if(out MATCHES "R(UN)?PATH")
    message(FATAL_ERROR "the installed library keeps a run path:\n${out}")
  endif()
  if(PELLWICK)
    run(${OBJDUMP} -p ${prefix}/${BINDIR}/Pellwick)
    if(NOT out MATCHES "R(UN)?PATH +\\$ORIGIN/../${LIBDIR}\n")
      message(FATAL_ERROR "Pellwick does not look for libCorvane.so beside its prefix:\n${out}")
    endif()
  endif()

elseif(STEP STREQUAL "cxxhost")
  build_project(${SOURCE_DIR}/cxxhost ${WORK_DIR}/cxxhost)
  run(${WORK_DIR}/cxxhost/CxxHost)
  if(NOT out MATCHES "created through iqs::Kernel")
    message(FATAL_ERROR "CxxHost did not run its calls")
  endif()

elseif(STEP STREQUAL "chost")
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  run(${PKG_CONFIG} --cflags corvane)
  separate_arguments(cflags UNIX_COMMAND "${out}")
  run(${PKG_CONFIG} --libs corvane)
  separate_arguments(libs UNIX_COMMAND "${out}")
  run(${PKG_CONFIG} --variable=libdir corvane)
  string(STRIP "${out}" pc_libdir)
  run(${PKG_CONFIG} --modversion corvane)
  string(STRIP "${out}" pc_version)
  if(NOT pc_version STREQUAL VERSION)
    message(FATAL_ERROR "corvane.pc says version ${pc_version}, the project ${VERSION}")
  endif()
  set(defines "-DCORVANE_PACKAGE_VERSION=\"${pc_version}\"")
  file(REMOVE_RECURSE ${WORK_DIR}/chost)
  file(MAKE_DIRECTORY ${WORK_DIR}/chost)
  run(${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror ${compile_flags} ${defines} ${cflags}
      ${SOURCE_DIR}/chost/CHost.c -o ${WORK_DIR}/chost/CHost ${link_flags} ${libs} -Wl,-rpath,${pc_libdir})
  run(${WORK_DIR}/chost/CHost)
  if(NOT out MATCHES "CHost: Corvane ${VERSION}")
    message(FATAL_ERROR "CHost did not run its calls")
  endif()

elseif(STEP STREQUAL "headers")
  build_project(${SOURCE_DIR}/headers ${WORK_DIR}/headers -DCORVANE_INCLUDE_DIR=${prefix}/${INCLUDEDIR}
                -DCORVANE_HEADER_CHECK_MODULE=${PROJECT_SOURCE_DIR}/cmake/CorvanePublicHeaderCheck.cmake)

else()
  message(FATAL_ERROR "unknown step '${STEP}'")
endif()
