# Installs the build in BUILD_DIR into a fresh prefix below WORK_DIR, builds
# the consumer project against that prefix alone, and runs its programs on
# SAMPLE, a table of two rows; VERSION and STAGE are the project's.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSAMPLE=... -DVERSION=... -DSTAGE=... -DGENERATOR=...
#         [-DCONFIG=...] [-DCXX_COMPILER=...] [-DCXX_FLAGS=...] [-DLINKER_FLAGS=...]
#         [-DTOOLCHAIN_FILE=... -DEMULATOR=...] -P run.cmake
# A cross build names its toolchain file and the emulator that runs its
# programs (a list: the command and its first arguments).
cmake_minimum_required(VERSION 3.20)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

if(CONFIG)
  set(config_option --config ${CONFIG})
endif()
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_option})

# The public headers, and nothing of the library's private ones.
file(GLOB installed RELATIVE ${prefix}/include ${prefix}/include/*)
set(public rowlens)
if(NOT installed STREQUAL public)
  message(FATAL_ERROR "installed under include: \"${installed}\", not \"${public}\"")
endif()
file(GLOB installed RELATIVE ${prefix}/include/rowlens ${prefix}/include/rowlens/*)
set(public rowgrid.h rowlens_version.h util.h)
if(NOT installed STREQUAL public)
  message(FATAL_ERROR "installed under include/rowlens: \"${installed}\", not \"${public}\"")
endif()

# A toolchain's find root would move the prefix below it; the package's
# directory, given as it is, is taken as it is.
if(TOOLCHAIN_FILE)
  set(cross_options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -Drowlens_DIR=${prefix}/lib/cmake/rowlens)
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${build} -G ${GENERATOR}
  ${cross_options} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run("building the consumer" ${CMAKE_COMMAND} --build ${build} ${config_option})

# A program's standard output is in text mode: on Windows its lines end in "\r\n".
function(expect_output program pattern)
  file(GLOB binary ${build}/${program} ${build}/${program}.exe)
  execute_process(COMMAND ${EMULATOR} ${binary} ${SAMPLE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "${program} exited with ${status}, wrote \"${out}\" and \"${err}\"")
  endif()
endfunction()
expect_output(consumer "^second\r?\n$")
expect_output(consumer_headers "^${VERSION} ${STAGE}: 2 rows\r?\n$")
file(REMOVE_RECURSE ${WORK_DIR})
