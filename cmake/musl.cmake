# Builds against musl instead of glibc, from Debian's own packages: clang,
# musl-dev (musl's headers, start files and static C library), libc++-dev
# (its headers only: the program uses no C++ run-time), libclang-rt-dev
# (the compiler's run-time in place of GCC's, which is built for glibc) and
# linux-libc-dev (the kernel's headers):
#
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl.cmake
#
# The program links as a static PIE, needing nothing at run time.  The
# tests are not built (Debian's GoogleTest is glibc's): run the ordinary
# build's against this program with LINKECHO_PROGRAM.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-musl)
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")

set(linkecho_musl_lib /usr/lib/x86_64-linux-musl)
set(linkecho_musl_include /usr/include/x86_64-linux-musl)
if(NOT EXISTS ${linkecho_musl_lib}/libc.a)
	message(FATAL_ERROR "musl is not installed (Debian: musl-dev)")
endif()

# Only these headers, in the order clang would search its own: libc++'s,
# the compiler's, musl's; never glibc's in /usr/include.  libc++'s lie
# beside the compiler's installation.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
	OUTPUT_VARIABLE linkecho_clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE)
cmake_path(GET linkecho_clang_resources PARENT_PATH linkecho_llvm)
cmake_path(GET linkecho_llvm PARENT_PATH linkecho_llvm)
cmake_path(GET linkecho_llvm PARENT_PATH linkecho_llvm)
set(linkecho_libcxx ${linkecho_llvm}/include/c++/v1)
if(NOT EXISTS ${linkecho_libcxx}/__config)
	message(FATAL_ERROR "libc++'s headers are not in ${linkecho_libcxx} (Debian: libc++-dev)")
endif()
# musl carries no kernel headers (<linux/…>): Debian's linux-libc-dev, on
# their own in a folder of links, without glibc's beside them.
set(linkecho_kernel ${CMAKE_BINARY_DIR}/musl-kernel-headers)
if(NOT EXISTS /usr/include/linux/types.h)
	message(FATAL_ERROR "the kernel's headers are not installed (Debian: linux-libc-dev)")
endif()
get_property(linkecho_in_try GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT linkecho_in_try)
	file(MAKE_DIRECTORY ${linkecho_kernel})
	foreach(dir linux asm-generic x86_64-linux-gnu/asm)
		cmake_path(GET dir FILENAME name)
		file(CREATE_LINK /usr/include/${dir} ${linkecho_kernel}/${name} SYMBOLIC)
	endforeach()
endif()
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${linkecho_libcxx} -isystem ${linkecho_clang_resources}/include -isystem ${linkecho_musl_include} -isystem ${linkecho_kernel}")

# musl's start files (-B) and libraries (-L) before any other; no C++
# library, and the compiler's run-time without an unwinder.  (The link is
# given the compile flags too, -nostdinc among them, unused there.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${linkecho_musl_lib} -L${linkecho_musl_lib} -nostdlib++ -rtlib=compiler-rt -unwindlib=none -Wno-unused-command-line-argument")
