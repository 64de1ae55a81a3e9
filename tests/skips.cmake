# Prints each note in the file SKIPS that the tests wrote of a test
# skipped, "skipped: TEST: WHY", or of a row a test skipped while its other
# rows ran, "skipped row: TEST: ROW: WHY" (run.cpp), in order.
if(NOT EXISTS "${SKIPS}")
	return()
endif()
file(STRINGS "${SKIPS}" notes)
list(SORT notes)
foreach(note IN LISTS notes)
	message(STATUS "${note}")
endforeach()
