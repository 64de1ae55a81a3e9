// The store: the input as it is read, in one anonymous mapping.
//
// Faulting fresh pages in costs several times what copying into them does,
// so each read's pages are faulted in as one batch just before it, and for
// a large input helper threads fault in the pages ahead of the reads, never
// more than lead past them.  The threads share one lock and one condition;
// nothing else of the store is touched by them.  doc/design.md gives the
// figures.
#include "store.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

// Linux 5.14; C libraries before 2.35 lack the name.  An older kernel
// answers EINVAL, and the pages are then faulted in by the reads.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr std::size_t growmin = 1 << 20;  // the store grows by no less
constexpr std::size_t ahead = 1 << 20;    // most a read takes of a batch
constexpr std::size_t helpfile = 8 << 20; // a smaller file is in sooner alone
// Until a pipe's store outgrows the memory just freed, its pages come in
// fast on one thread, and helpers only add CPU time.
constexpr std::size_t helppipe = 256 << 20;
constexpr int helpmax = 3; // more gained nothing measurable
// Helpers take the store chunk by chunk, never further than lead past what
// has been read: that much memory is held for nothing at the input's end.
constexpr std::size_t chunk = 1 << 19;
constexpr std::size_t lead = 2 << 20;

char *base;
std::size_t room; // a whole number of pages
std::size_t page;
bool known;        // the input's size was known when the store was mapped
std::size_t total; // that size

// What the reader and the helpers share, under lock.
struct {
	pthread_mutex_t lock;
	pthread_cond_t moved; // limit moved on, or stop was set
	std::size_t front;    // base[0, front) is in, or being faulted in
	std::size_t limit;    // helpers fault in no further than this
	bool stop;            // helpers leave at once
} shared = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, false};

pthread_t helpers[helpmax];
int nhelpers;
int want = -1; // helpers to start: worked out once; 0 for none

std::size_t up(std::size_t n)
{
	return (n + page - 1) / page * page;
}

// False where the kernel cannot, or memory is short: the reads then fault
// the pages in themselves.
bool populate(std::size_t from, std::size_t to)
{
	return madvise(base + from, to - from, MADV_POPULATE_WRITE) == 0;
}

// Takes the next chunk below the limit, else waits for the reads.
void *help(void *)
{
	pthread_mutex_lock(&shared.lock);
	for (;;) {
		while (!shared.stop && shared.front >= shared.limit)
			pthread_cond_wait(&shared.moved, &shared.lock);
		if (shared.stop)
			break;
		std::size_t from = shared.front;
		std::size_t to = std::min(from + chunk, shared.limit);
		shared.front = to;
		pthread_mutex_unlock(&shared.lock);
		bool ok = populate(from, to);
		pthread_mutex_lock(&shared.lock);
		if (!ok)
			break;
	}
	pthread_mutex_unlock(&shared.lock);
	return nullptr;
}

// As many helpers as CPUs up to helpmax, none on one CPU: on two CPUs the
// second still pays for a file.  A pipe's pipeline has processes of its
// own, which on two CPUs the helpers only slow down.  Where none can be
// started, none are tried again.
void start()
{
	if (want < 0) {
		cpu_set_t cpus;
		int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0
		                ? CPU_COUNT(&cpus)
		                : 1;
		want = n > (known ? 1 : 2) ? std::min(n, helpmax) : 0;
	}
	pthread_attr_t at;
	if (want == 0)
		return;
	if (pthread_attr_init(&at) != 0) {
		want = 0;
		return;
	}
	pthread_attr_setstacksize(&at, 1 << 16);
	while (nhelpers < want &&
	       pthread_create(&helpers[nhelpers], &at, help, nullptr) == 0)
		nhelpers++;
	pthread_attr_destroy(&at);
	if (nhelpers == 0)
		want = 0;
}

// Before the store moves, and once the input is in.
void stop()
{
	if (nhelpers == 0)
		return;
	pthread_mutex_lock(&shared.lock);
	shared.stop = true;
	pthread_cond_broadcast(&shared.moved);
	pthread_mutex_unlock(&shared.lock);
	for (; nhelpers > 0; nhelpers--)
		pthread_join(helpers[nhelpers - 1], nullptr);
	shared.stop = false;
}

void *map(std::size_t size)
{
	return mmap(nullptr, size, PROT_READ | PROT_WRITE,
	            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// To room + more bytes: mremap moves the pages rather than copying them;
// where it is refused, a new mapping takes a copy.
bool resize(std::size_t more)
{
	void *p = mremap(base, room, room + more, MREMAP_MAYMOVE);
	if (p == MAP_FAILED) {
		p = map(room + more);
		if (p == MAP_FAILED)
			return false;
		std::memcpy(p, base, room);
		munmap(base, room);
	}
	base = static_cast<char *>(p);
	room += more;
	return true;
}

// Doubling keeps the cost per byte flat.  Where memory is short, a smaller
// step may still fit.
bool grow()
{
	stop();
	for (std::size_t more = std::max(room, growmin); more >= recmin;
	     more /= 2)
		if (room <= SIZE_MAX - more && resize(more))
			return true;
	return false;
}

} // namespace

char *storeopen(std::size_t size, bool whole)
{
	page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	known = whole;
	total = size;
	std::size_t least = 2 * page;
	// A known size takes the read that finds the end too.
	std::size_t n = std::max(up(size) + (whole ? recmin : 0), least);
	void *p = map(n);
	// A file too large to hold may still begin with a 'T', which needs
	// only a few bytes.
	for (std::size_t less : {growmin, recmin, least})
		if (p == MAP_FAILED && less < n)
			p = map(n = less);
	if (p == MAP_FAILED)
		return nullptr;
	base = static_cast<char *>(p);
	room = n;
	return base;
}

char *storeroom(std::size_t count, std::size_t *want)
{
	if (count > 0 && room - count < recmin && !grow())
		return nullptr;
	*want = room - count;
	// Only a large input is worth the batches; until then a read stays
	// short of them, or one huge read would fault its pages in one by one.
	if (count < ahead) {
		*want = std::min(*want, std::max(ahead - count, recmin));
		return base;
	}
	*want = std::min(*want, ahead);
	bool worth = known ? total >= helpfile : count >= helppipe;
	if (worth && nhelpers == 0)
		start();
	std::size_t upto = std::min(room, up(count + *want));
	pthread_mutex_lock(&shared.lock);
	std::size_t from = shared.front;
	if (from < upto)
		shared.front = upto;
	std::size_t limit = std::min(room, up(count + lead));
	if (limit > shared.limit) {
		shared.limit = limit;
		pthread_cond_broadcast(&shared.moved);
	}
	pthread_mutex_unlock(&shared.lock);
	if (from < upto)
		populate(from, upto);
	return base;
}

void storeread(std::size_t count)
{
	// The reads fault their own pages in below the first batch.
	pthread_mutex_lock(&shared.lock);
	shared.front = std::max(shared.front, std::min(room, up(count)));
	pthread_mutex_unlock(&shared.lock);
}

std::size_t storesize()
{
	return room;
}

void storedone()
{
	stop();
}
