// memfloor: what this machine's memory costs, the floor that the
// benchmark's ratios should be read against.
//
//   memfloor [MiB] [seconds]      (default 1024 MiB, 5 s)
//
// Per GiB: copying between two buffers already in memory, and faulting in
// fresh anonymous memory in small and in large pages, batched with
// MADV_POPULATE_WRITE as linkecho does, and in small pages by up to four
// threads, as linkecho's store for a file is.  Each fault-in is measured twice:
// recycled, right after the same amount was freed, and cold, after the
// given seconds in which a virtual machine's host may take freed memory
// back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#include <sched.h>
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

// Milliseconds to fault in n bytes, a MiB at a time, or by several threads
// 2 MiB at a time, so that they seldom share a page table.
double faultin(std::size_t n, bool large, int threads = 1)
{
	std::size_t step = threads > 1 ? 2 << 20 : 1 << 20;
	char *p = map(n);
	madvise(p, n, large ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
	std::atomic<std::size_t> next{0};
	auto work = [&] {
		for (;;) {
			std::size_t at = next.fetch_add(step);
			if (at >= n)
				return;
			if (madvise(p + at, std::min(step, n - at),
			            MADV_POPULATE_WRITE) < 0) {
				std::perror("memfloor: MADV_POPULATE_WRITE");
				std::exit(1);
			}
		}
	};
	double t = now();
	std::thread helpers[3];
	for (int i = 1; i < threads; i++)
		helpers[i - 1] = std::thread(work);
	work();
	for (int i = 1; i < threads; i++)
		helpers[i - 1].join();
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
	cpu_set_t cpus;
	int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0
	                      ? std::clamp(CPU_COUNT(&cpus), 1, 4)
	                      : 1;
	for (int t : {1, threads}) {
		for (bool large : {false, true}) {
			if (t > 1 && large)
				continue;
			char kind[64];
			if (t > 1)
				std::snprintf(kind, sizeof kind,
				              "small pages, %d threads", t);
			else
				std::snprintf(kind, sizeof kind, "%s pages",
				              large ? "large" : "small");
			std::this_thread::sleep_for(
			        std::chrono::duration<double>(wait));
			double cold = faultin(n, large, t);
			double recycled = faultin(n, large, t);
			std::printf("| fault-in, %s, cold | %.0f |\n", kind,
			            cold * per);
			std::printf("| fault-in, %s, recycled | %.0f |\n", kind,
			            recycled * per);
		}
		if (threads == 1)
			break;
	}
	return 0;
}
