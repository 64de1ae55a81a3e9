# Installs the build in BUILD into a fresh prefix under WORK, runs the
# installed program, renders the installed manual page, and builds a
# consumer of the installed probe package.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(must)
	execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(NOT rc EQUAL 0)
		message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}${err}")
	endif()
	set(out "${out}" PARENT_SCOPE)
	set(err "${err}" PARENT_SCOPE)
endfunction()

must(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f bin/linkecho share/man/man1/linkecho.1 include/extimecp.h
		lib/libextimecp.a lib/cmake/extimecp/extimecp-config.cmake)
	if(NOT EXISTS ${prefix}/${f})
		message(FATAL_ERROR "not installed: ${f}")
	endif()
endforeach()

file(WRITE ${WORK}/sample "no line feed")
execute_process(COMMAND ${prefix}/bin/linkecho INPUT_FILE ${WORK}/sample
	RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "no line feed\n" OR NOT err STREQUAL "")
	message(FATAL_ERROR "installed linkecho: status ${rc}, out '${out}', err '${err}'")
endif()

# Every groff warning turned on; any of them fails the test.
find_program(GROFF groff REQUIRED)
must(${GROFF} -man -ww -z ${prefix}/share/man/man1/linkecho.1)
if(NOT err STREQUAL "")
	message(FATAL_ERROR "manual page warnings:\n${err}")
endif()
must(${GROFF} -man -Tutf8 -P-cbou ${prefix}/share/man/man1/linkecho.1)
foreach(part NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO")
	string(FIND "${out}" "${part}" at)
	if(at LESS 0)
		message(FATAL_ERROR "manual page lacks ${part}")
	endif()
endforeach()

must(${CMAKE_COMMAND} -DPREFIX=${prefix} -DWORK=${WORK}/consumer
	-P ${CMAKE_CURRENT_LIST_DIR}/consumer.cmake)
