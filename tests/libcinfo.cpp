// Tells the tests what they need to know of the C library it is linked
// with, which is the program's when both are built alike:
//   libcinfo      "glibc MAJOR.MINOR", or "other"
//   libcinfo N    the library's text for error number N
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
	if (argc > 1)
		return std::puts(std::strerror(std::atoi(argv[1]))) < 0;
#ifdef __GLIBC__
	return std::printf("glibc %d.%d\n", __GLIBC__, __GLIBC_MINOR__) < 0;
#else
	return std::puts("other") < 0;
#endif
}
