# Checks the manual pages in PAGES: no warning from groff with every warning
# on, none from mandoc's linter, the sections a reader looks for, and the
# project's VERSION in the title line.
find_program(GROFF groff REQUIRED)
find_program(MANDOC mandoc REQUIRED)
foreach(page ${PAGES})
	execute_process(COMMAND ${GROFF} -man -ww -z ${page}
		RESULT_VARIABLE rc ERROR_VARIABLE err)
	if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
		message(FATAL_ERROR "groff on ${page} (${rc}):\n${err}")
	endif()
	execute_process(COMMAND ${MANDOC} -Tlint ${page}
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
		message(FATAL_ERROR "mandoc -Tlint on ${page} (${rc}):\n${out}${err}")
	endif()
	execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou ${page}
		OUTPUT_VARIABLE text)
	foreach(part NAME SYNOPSIS DESCRIPTION EXAMPLES "SEE ALSO" ${VERSION})
		string(FIND "${text}" "${part}" at)
		if(at LESS 0)
			message(FATAL_ERROR "${page} lacks ${part}")
		endif()
	endforeach()
endforeach()
