# Builds and runs the consumer programs in WORK, in C++ and in C: with
# linkecho's source tree as a subdirectory (SOURCE), or against an install
# under PREFIX with its libraries in LIBDIR, through the CMake package and
# through pkg-config.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(here ${CMAKE_CURRENT_LIST_DIR}/consumer)

include(${CMAKE_CURRENT_LIST_DIR}/must.cmake)

function(runs app)
	must(${app})
	if(NOT out MATCHES "^cpu ms: [0-9]+\n$")
		message(FATAL_ERROR "${app}: unexpected output: ${out}")
	endif()
endfunction()

if(SOURCE)
	set(how -DLINKECHO_SOURCE=${SOURCE})
else()
	set(how -DCMAKE_PREFIX_PATH=${PREFIX})
endif()
must(${CMAKE_COMMAND} -S ${here} -B ${WORK}/cmake ${how})
must(${CMAKE_COMMAND} --build ${WORK}/cmake)
runs(${WORK}/cmake/app)
runs(${WORK}/cmake/app-c)

if(NOT SOURCE)
	find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
	find_program(CC NAMES cc gcc REQUIRED)
	set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
	must(${PKG_CONFIG} --cflags --libs extimecp)
	separate_arguments(flags UNIX_COMMAND "${out}")
	must(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${here}/app.c
		${flags} -o ${WORK}/app-pkg-config)
	runs(${WORK}/app-pkg-config)
endif()
