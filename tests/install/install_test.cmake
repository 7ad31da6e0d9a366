# Installs the runtime and dev components into a fresh prefix, then builds
# and runs the consumer once through find_package and once through
# pkg-config, each time with the installed files only.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=.../consumer -DWORK_DIR=... -DGENERATOR=... [-DCXX=...]
#         [-DDOCUMENT=...] -P install_test.cmake
cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

function(check_output what text)
  if(NOT text MATCHES "korvix [0-9]+\\.[0-9]+\\.[0-9]+\n")
    message(FATAL_ERROR "${what}: no version line in:\n${text}")
  endif()
  if(NOT text MATCHES "error: Read Error\n")
    message(FATAL_ERROR "${what}: the library's error did not reach the program:\n${text}")
  endif()
  if(DOCUMENT AND NOT text MATCHES "\nhwp[0-9x]+\nparagraphs: [1-9][0-9]*\njson: ok\n")
    message(FATAL_ERROR "${what}: no format, structure or JSON for ${DOCUMENT}:\n${text}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

if(NOT CXX)
  find_program(CXX NAMES c++ g++ REQUIRED)
endif()
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
foreach(component runtime dev)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component})
endforeach()

# Only the public header is installed.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT headers STREQUAL "korvix/korvix.h")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()
# The document model's schema, for validating the JSON output.
if(NOT EXISTS ${prefix}/share/korvix/document.schema.json)
  message(FATAL_ERROR "no share/korvix/document.schema.json installed")
endif()
file(GLOB_RECURSE sonames ${prefix}/libkorvix.so.0)
if(NOT sonames)
  message(FATAL_ERROR "no libkorvix.so.0 installed")
endif()
get_filename_component(libdir ${sonames} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
set(args)
if(DOCUMENT)
  set(args ${DOCUMENT})
endif()

# find_package(Korvix CONFIG)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer ${args})
check_output("find_package" "${OUT}")

# pkg-config
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs korvix)
string(STRIP "${OUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${SOURCE_DIR}/consumer.cpp ${flags} -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc ${args})
check_output("pkg-config" "${OUT}")
