# Installs the build in BUILD into a fresh prefix under WORK, runs the
# installed program, checks the installed manual pages, and builds the
# consumers of the installed probe.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

include(${CMAKE_CURRENT_LIST_DIR}/must.cmake)

must(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f bin/linkecho share/man/man1/linkecho.1 share/man/man3/exectime.3
		include/extimecp.h ${LIBDIR}/libextimecp.a
		${LIBDIR}/cmake/extimecp/extimecp-config.cmake
		${LIBDIR}/pkgconfig/extimecp.pc)
	if(NOT EXISTS ${prefix}/${f})
		message(FATAL_ERROR "not installed: ${f}")
	endif()
endforeach()
if(EXISTS ${prefix}/include/extimecp-seam.h)
	message(FATAL_ERROR "the tests' seam is installed")
endif()

file(WRITE ${WORK}/sample "no line feed")
execute_process(COMMAND ${prefix}/bin/linkecho INPUT_FILE ${WORK}/sample
	RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "no line feed\n" OR NOT err STREQUAL "")
	message(FATAL_ERROR "installed linkecho: status ${rc}, out '${out}', err '${err}'")
endif()

must(${CMAKE_COMMAND} -DVERSION=${VERSION}
	"-DPAGES=${prefix}/share/man/man1/linkecho.1;${prefix}/share/man/man3/exectime.3"
	-P ${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)
must(${CMAKE_COMMAND} -DPREFIX=${prefix} -DLIBDIR=${LIBDIR}
	-DWORK=${WORK}/consumer -P ${CMAKE_CURRENT_LIST_DIR}/consumer.cmake)
