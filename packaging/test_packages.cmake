# Builds the Debian packages of the build in BUILD_DIR with cpack, unpacks
# them with dpkg-deb -x into a root below WORK_DIR and runs from there the
# tool, its man page, its bash completion, the pkg-config consumer and, with
# PYTHON set, the Python module. Without dpkg-deb, dpkg-shlibdeps, file or man it
# says "skipped: ..." and passes (the test's SKIP_REGULAR_EXPRESSION).
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSAMPLES=... -DCONSUMER=... -DCXX_COMPILER=...
#         [-DCXX_FLAGS=... -DLINKER_FLAGS=...] (the build's own, a sanitizer's among them)
#         -DPYTHON=0|1 -DPYTHON_EXECUTABLE=... -P test_packages.cmake
cmake_minimum_required(VERSION 3.20)

foreach(tool dpkg-deb dpkg-shlibdeps file man pkg-config bash)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message("skipped: ${tool} is missing")
    return()
  endif()
endforeach()

function(run what)
  cmake_parse_arguments(PARSE_ARGV 1 run "" "OUTPUT" "COMMAND")
  execute_process(COMMAND ${run_COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  if(run_OUTPUT)
    set(${run_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(expect what text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: \"${text}\" does not match \"${pattern}\"")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root})
run("cpack" COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages)

set(expected rowlens librowlens-dev)
if(PYTHON)
  list(APPEND expected python3-rowlens)
endif()
foreach(package IN LISTS expected)
  file(GLOB deb ${WORK_DIR}/packages/${package}_*.deb)
  list(LENGTH deb count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "no single package ${package} among: ${deb}")
  endif()
  run("the fields of ${package}" COMMAND dpkg-deb -f ${deb} Package Version Depends Description OUTPUT fields)
  expect("${package}'s version" "${fields}" "\nVersion: 0\\.7\\.0~beta3\n")
  expect("${package}'s description" "${fields}" "\nDescription: [^\n]+\n [^\n]+")
  # The tool and the module load the C library: dpkg-shlibdeps says so.
  if(NOT package STREQUAL "librowlens-dev")
    expect("${package}'s dependencies" "${fields}" "\nDepends: [^\n]*libc6 \\(>= [^\n]*libstdc\\+\\+6")
  endif()
  run("unpacking ${package}" COMMAND dpkg-deb -x ${deb} ${root})
endforeach()

# The tool, from the root, lists the sample as the committed listing has it.
run("the tool" COMMAND ${root}/usr/bin/rowlens ${SAMPLES}/items.utf OUTPUT listing)
file(READ ${SAMPLES}/items.txt committed)
if(NOT listing STREQUAL committed)
  message(FATAL_ERROR "the packaged tool lists:\n${listing}\nnot:\n${committed}")
endif()

# The man page, formatted.
file(GLOB page ${root}/usr/share/man/man1/rowlens.1*)
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MANPAGER=cat PAGER=cat man -l ${page}
  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "man -l ${page} failed (${status}): ${err}")
endif()
expect("the man page" "${text}" "NAME\n +rowlens - ")

# The bash completion completes a start of an option, asking the tool for its options.
set(completion ${root}/usr/share/bash-completion/completions/rowlens)
run("the bash completion" COMMAND bash -c
  "source ${completion} && COMP_WORDS=(${root}/usr/bin/rowlens --sum) COMP_CWORD=1 && _rowlens && echo \"\${COMPREPLY[*]}\""
  OUTPUT completed)
expect("the completion of --sum" "${completed}" "^--summary\n$")
run("the bash completion of --extract" COMMAND bash -c
  "cd ${root}/usr && source ${completion} && COMP_WORDS=(rowlens --extract s) COMP_CWORD=2 && _rowlens && echo \"\${COMPREPLY[*]}\""
  OUTPUT completed)
expect("the completion of --extract's folder" "${completed}" "^share\n$")

# The README's consumer, built with pkg-config's flags alone.
file(GLOB_RECURSE pc ${root}/usr/lib/rowlens.pc)
get_filename_component(pc_dir "${pc}" DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config --cflags --libs rowlens
  RESULT_VARIABLE status OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs rowlens failed (${status}): ${err}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run("building the consumer with pkg-config's flags"
  COMMAND ${CXX_COMPILER} ${build_flags} ${CONSUMER} -o ${WORK_DIR}/consumer ${flags})
run("the consumer" COMMAND ${WORK_DIR}/consumer ${SAMPLES}/items.utf OUTPUT printed)
expect("the consumer's output" "${printed}" "^second\n$")

if(PYTHON)
  run("importing the module" COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${root}/usr/lib/python3/dist-packages
    ${PYTHON_EXECUTABLE} -c "import rowlens; t = rowlens.open('${SAMPLES}/items.utf'); print(rowlens.__file__, t.name, t[1]['label'])"
    OUTPUT imported)
  expect("the module from the root" "${imported}" "^${root}/usr/lib/python3/dist-packages/rowlens/__init__.py Items second\n$")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
list(JOIN expected ", " names)
message("the packages ${names} work from an unpacked root")
