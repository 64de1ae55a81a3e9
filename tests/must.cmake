# must(COMMAND...): runs the command, and stops the script where it fails,
# showing what it printed; its standard output is left in out.
function(must)
	execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
		OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(NOT rc EQUAL 0)
		message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}${err}")
	endif()
	set(out "${out}" PARENT_SCOPE)
endfunction()
