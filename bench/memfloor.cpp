// memfloor: what this machine's memory costs, the floor that the
// benchmark's ratios should be read against.
//
//   memfloor [MiB] [seconds]      (default 1024 MiB, 5 s)
//
// Per GiB: copying between two buffers already in memory, and faulting in
// fresh anonymous memory in small and in large pages, batched with
// MADV_POPULATE_WRITE as linkecho does.  Each fault-in is measured twice:
// recycled, right after the same amount was freed, and cold, after the
// given seconds in which a virtual machine's host may take freed memory
// back.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14, C libraries before 2.35
#endif

namespace {

double now()
{
	using namespace std::chrono;
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}

char *map(std::size_t n)
{
	void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE,
	               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		std::perror("memfloor: mmap");
		std::exit(1);
	}
	return static_cast<char *>(p);
}

// Milliseconds to fault in n bytes, a MiB at a time.
double faultin(std::size_t n, bool large)
{
	char *p = map(n);
	madvise(p, n, large ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
	double t = now();
	for (std::size_t at = 0; at < n; at += 1 << 20)
		if (madvise(p + at, 1 << 20, MADV_POPULATE_WRITE) < 0) {
			std::perror("memfloor: MADV_POPULATE_WRITE");
			std::exit(1);
		}
	t = now() - t;
	munmap(p, n);
	return t * 1000;
}

double copy(std::size_t n)
{
	char *a = map(n), *b = map(n);
	std::memset(a, 1, n);
	std::memset(b, 2, n);
	double t = now();
	std::memcpy(b, a, n);
	t = now() - t;
	munmap(a, n);
	munmap(b, n);
	return t * 1000;
}

} // namespace

int main(int argc, char **argv)
{
	std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
	double wait = argc > 2 ? std::strtod(argv[2], nullptr) : 5;
	std::size_t n = mib << 20;
	double per = 1024.0 / static_cast<double>(mib);

	std::printf("| %zu MiB | ms per GiB |\n|---|---|\n", mib);
	std::printf("| copy, memory to memory | %.0f |\n", copy(n) * per);
	for (bool large : {false, true}) {
		const char *kind = large ? "large" : "small";
		std::this_thread::sleep_for(
		        std::chrono::duration<double>(wait));
		double cold = faultin(n, large);
		double recycled = faultin(n, large);
		std::printf("| fault-in, %s pages, cold | %.0f |\n", kind,
		            cold * per);
		std::printf("| fault-in, %s pages, recycled | %.0f |\n", kind,
		            recycled * per);
	}
	return 0;
}
