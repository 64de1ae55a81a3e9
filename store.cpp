// The store: the input as it is read, in one anonymous mapping.
//
// Faulting fresh pages in costs several times what copying into them does,
// so from the first MiB on each read's pages are faulted in as one batch
// just before it, and for a large input helper threads fault in the pages
// ahead of the reads, never more than lead past them.  The threads share
// one lock and one condition with the reader, which guard the store's
// front and limit; the rest of the store they only read, and it moves only
// while none runs.  doc/design.md gives the figures.
#include "store.h"

#include "error.h"
#include "pipe.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t firstblock = 1 << 20; // the first read's most
// A regular file's, whose rest the kernel may drain or copy, or which may
// be written as it is read: the less read into memory first, the less to
// drop or to copy by hand.
constexpr std::size_t firstfile = 1 << 16;
// The least room a read after the first is offered where the store can
// grow to it (it may be offered up to readmax): the more each read may
// take, the fewer reads.
constexpr std::size_t stepmin = 1 << 16;
constexpr std::size_t growmin = 1 << 20;   // the store grows by no less
constexpr std::size_t batchfrom = 1 << 20; // reads are faulted in from here
constexpr std::size_t readmax = 1 << 20;   // and each takes no more than this
constexpr std::size_t helpfile = 8 << 20;  // a smaller file is in sooner alone
// Until a pipe's store outgrows the memory just freed, its pages come in
// fast on one thread, and helpers only add CPU time.
constexpr std::size_t helppipe = 256 << 20;
// Helpers take the store chunk by chunk, never further than lead past what
// has been read: that much memory is held for nothing at the input's end.
constexpr std::size_t chunk = 1 << 19;
constexpr std::size_t lead = 2 << 20;
constexpr std::size_t stackmin = 1 << 16; // a helper's stack, at least

} // namespace

// What the helpers share with the reader, and s.front and s.limit, under
// lock.  Made once, zeroed, where helpers are first started.
struct helpers {
	static constexpr int most = 3; // more gained nothing measurable
	pthread_mutex_t lock;
	pthread_cond_t wake; // limit moved on, or stop was set
	bool stop;           // all leave at once
	// The reader's own.
	pthread_t threads[most];
	int running;
};

namespace {

std::size_t pageup(const store &s, std::size_t n)
{
	return (n + s.page - 1) / s.page * s.page;
}

// False where the kernel cannot, or memory is short: the reads then fault
// the pages in themselves.
bool populate(const store &s, std::size_t from, std::size_t to)
{
	return sys::populate(s.base + from, to - from);
}

// Whether helpers run.  Only the reader starts and stops them, so it may
// ask without the lock.
bool helping(const store &s)
{
	return s.help && s.help->running > 0;
}

// Locks s.front and s.limit, where helpers run: none moves while they
// are started or stopped, which only the reader does.
void lock(store &s)
{
	if (helping(s))
		pthread_mutex_lock(&s.help->lock);
}

void unlock(store &s)
{
	if (helping(s))
		pthread_mutex_unlock(&s.help->lock);
}

// A helper: takes the next chunk below the limit, else waits for the reads.
void *helper(void *arg)
{
	store &s = *static_cast<store *>(arg);
	helpers &h = *s.help;
	pthread_mutex_lock(&h.lock);
	for (;;) {
		while (!h.stop && s.front >= s.limit)
			pthread_cond_wait(&h.wake, &h.lock);
		if (h.stop)
			break;
		std::size_t from = s.front;
		std::size_t to = std::min(from + chunk, s.limit);
		s.front = to;
		pthread_mutex_unlock(&h.lock);
		bool ok = populate(s, from, to);
		pthread_mutex_lock(&h.lock);
		if (!ok)
			break;
	}
	pthread_mutex_unlock(&h.lock);
	return nullptr;
}

// As many helpers as CPUs up to their most, none on one CPU: on two CPUs
// the second still pays for a file.  A pipe's pipeline has processes of
// its own, which on two CPUs the helpers only slow down.  None where pages
// cannot be faulted in ahead, and where none can be started, none are
// tried again.
void starthelpers(store &s)
{
	if (s.wanted < 0) {
		int n = sys::canpopulate ? sys::cpus() : 1;
		s.wanted =
		        n > (s.sized ? 1 : 2) ? std::min(n, helpers::most) : 0;
	}
	if (s.wanted > 0 && !s.help) {
		s.help =
		        static_cast<helpers *>(std::calloc(1, sizeof(helpers)));
		if (s.help &&
		    (pthread_mutex_init(&s.help->lock, nullptr) != 0 ||
		     pthread_cond_init(&s.help->wake, nullptr) != 0)) {
			std::free(s.help);
			s.help = nullptr;
		}
	}
	pthread_attr_t at;
	if (s.wanted == 0 || !s.help || pthread_attr_init(&at) != 0) {
		s.wanted = 0;
		return;
	}
	helpers &h = *s.help;
	// Small, but never below what the system needs.  Where even that is
	// refused, the attributes keep their default.
	std::size_t stack = stackmin;
#ifdef PTHREAD_STACK_MIN
	stack = std::max(stack, static_cast<std::size_t>(PTHREAD_STACK_MIN));
#endif
	pthread_attr_setstacksize(&at, stack);
	while (h.running < s.wanted &&
	       pthread_create(&h.threads[h.running], &at, helper, &s) == 0)
		h.running++;
	pthread_attr_destroy(&at);
	if (h.running == 0)
		s.wanted = 0;
}

// Before the store moves, and once the input is in.
void stophelpers(store &s)
{
	if (!helping(s))
		return;
	helpers &h = *s.help;
	pthread_mutex_lock(&h.lock);
	h.stop = true;
	pthread_cond_broadcast(&h.wake);
	pthread_mutex_unlock(&h.lock);
	for (; h.running > 0; h.running--)
		pthread_join(h.threads[h.running - 1], nullptr);
	h.stop = false;
}

void *map(std::size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p != MAP_FAILED)
		sys::smallpages(static_cast<char *>(p), size);
	return p;
}

// Whether an address space of size bytes can be reserved; p is set to it
// where p is given.  Reserved, it costs no memory.
bool reservable(std::size_t size, void **p = nullptr)
{
	int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_NORESERVE
	flags |= MAP_NORESERVE;
#endif
	void *q = mmap(nullptr, size, PROT_NONE, flags, -1, 0);
	if (q == MAP_FAILED)
		return false;
	if (p)
		*p = q;
	else
		munmap(q, size);
	return true;
}

// Where the pages cannot be moved (no mremap), the store grows in place
// in address space reserved for it: up to a quarter of a 64-bit one's
// usual 128 TiB, or 1 GiB of a 32-bit one; under a limit on the address
// space, within a 64th of all that the limit leaves, since past its
// reservation the store can grow only by a copy, which needs both.  False
// where none could be.
bool reserve(store &s, std::size_t n)
{
	if (sys::canremap)
		return false;
	std::size_t most = sizeof(void *) > 4 ? std::size_t{1} << 45 : 1 << 30;
	std::size_t size = most;
	while (size > n && !reservable(size))
		size /= 2;
	if (size <= n)
		return false;
	// The largest power of two that fits; then what fits past it.
	if (size < most)
		for (std::size_t more = size / 2; more >= size / 64 / 2;
		     more /= 2)
			if (reservable(size + more))
				size += more;
	void *p;
	if (!reservable(size, &p))
		return false;
	if (mprotect(p, n, PROT_READ | PROT_WRITE) != 0) {
		munmap(p, size);
		return false;
	}
	s.base = static_cast<char *>(p);
	s.room = n;
	s.reserved = size;
	return true;
}

// To room + more bytes: in place where it was reserved; else mremap moves
// the pages rather than copying them; where that is refused, a new
// mapping takes a copy.
bool resize(store &s, std::size_t more)
{
	if (s.reserved - s.room >= more &&
	    mprotect(s.base + s.room, more, PROT_READ | PROT_WRITE) == 0) {
		s.room += more;
		return true;
	}
	void *p = s.reserved == s.room
	                  ? sys::remap(s.base, s.room, s.room + more)
	                  : MAP_FAILED;
	if (p == MAP_FAILED) {
		p = map(s.room + more);
		if (p == MAP_FAILED)
			return false;
		std::memcpy(p, s.base, s.room);
		munmap(s.base, s.reserved);
	} else {
		sys::smallpages(static_cast<char *>(p), s.room + more);
	}
	s.base = static_cast<char *>(p);
	s.room += more;
	s.reserved = s.room;
	return true;
}

// By need bytes at least.  Doubling keeps the cost per byte flat.  Where
// memory is short, a smaller step may still fit, in whole pages, as long
// as it holds need.
bool grow(store &s, std::size_t need)
{
	stophelpers(s);
	std::size_t least = pageup(s, need);
	for (std::size_t more = std::max({s.room, growmin, least});;
	     more = std::max(pageup(s, more / 2), least)) {
		if (s.room <= SIZE_MAX - more && resize(s, more))
			return true;
		if (more == least)
			return false;
	}
}

// Room for the next read with count bytes in: need bytes for a whole
// record, or the least a read may take; a step's worth where the store
// can grow to it.  False where even need cannot be had: the input does
// not fit.
bool makeroom(store &s, std::size_t count, std::size_t need)
{
	need = std::max(need, s.least);
	std::size_t left = s.room - count;
	std::size_t want = std::max(need, count > 0 ? s.step : 1);
	return left >= want || grow(s, want - left) || left >= need;
}

// What the next read may take with count bytes in, need of them for a
// whole record.  Short of the first batch it stops where the batches
// start, or one huge read would fault its pages in one by one.
std::size_t readsize(const store &s, std::size_t count, std::size_t need)
{
	std::size_t most = count < batchfrom
	                           ? std::max(batchfrom - count, s.step)
	                           : readmax;
	return std::min(s.room - count, std::max(most, need));
}

// Faults in the pages of the read of n bytes after count as one batch,
// from the first batch on, and lets a large input's helpers run on ahead.
void faultin(store &s, std::size_t count, std::size_t n)
{
	if (count < batchfrom)
		return;
	bool worth = s.sized ? s.size >= helpfile : count >= helppipe;
	if (worth && !helping(s))
		starthelpers(s);
	std::size_t upto = std::min(s.room, pageup(s, count + n));
	lock(s);
	std::size_t from = s.front;
	if (from < upto)
		s.front = upto;
	std::size_t limit = std::min(s.room, pageup(s, count + lead));
	if (limit > s.limit) {
		s.limit = limit;
		if (helping(s))
			pthread_cond_broadcast(&s.help->wake);
	}
	unlock(s);
	if (from < upto)
		populate(s, from, upto);
}

// The reads have filled the store up to count.
void filled(store &s, std::size_t count)
{
	// The reads fault their own pages in below the first batch.
	lock(s);
	s.front = std::max(s.front, std::min(s.room, pageup(s, count)));
	unlock(s);
}

// The size of fd's next record, 0 where the input has ended (or the record
// is empty, which the read then takes for the end); -1 where that failed.
ssize_t recsize(const end &in)
{
	for (;;) {
		ssize_t n = recv(in.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
		if (n >= 0 || onerror(in, POLLIN, false) != next::retry)
			return n;
	}
}

// One whole record into p[0, n); a record cut short by the kernel all the
// same is an error.
ssize_t readrecord(int fd, char *p, std::size_t n)
{
	iovec v = {p, n};
	msghdr m = {};
	m.msg_iov = &v;
	m.msg_iovlen = 1;
	ssize_t r = recvmsg(fd, &m, 0);
	if (r >= 0 && (m.msg_flags & MSG_TRUNC)) {
		errno = EMSGSIZE;
		return -1;
	}
	return r;
}

// Works out the room the rest of the regular file in takes, as its size
// shows it: that size and the read that finds the end.  0 where the size is
// not known; the first block's where it does not fit in memory's addresses
// at all.
std::size_t learnsize(store &s, const end &in)
{
	s.sized = in.type == kind::regular && in.offset >= 0 &&
	          in.st.st_size > in.offset;
	if (!s.sized)
		return 0;
	auto rest = static_cast<std::uintmax_t>(in.st.st_size - in.offset);
	s.toolarge = rest > SIZE_MAX / 2;
	s.size = s.toolarge ? 0 : static_cast<std::size_t>(rest);
	return s.toolarge ? firstblock : pageup(s, s.size) + s.step;
}

} // namespace

bool storefor(store &s, std::size_t count, std::uintmax_t n)
{
	if (n > SIZE_MAX / 2 - count)
		return false;
	s.sized = true;
	s.size = static_cast<std::size_t>(n);
	std::size_t want = pageup(s, count + s.size) + s.step;
	std::size_t least = pageup(s, count + s.size + 1);
	return s.room >= want || grow(s, want - s.room) || s.room >= least ||
	       grow(s, least - s.room);
}

void storewhole(store &s, const end &in)
{
	if (s.sized)
		return; // sized for it when it was mapped
	std::size_t n = learnsize(s, in);
	// Where that cannot be had, the reads grow it as they need.
	if (n > s.room)
		grow(s, n - s.room);
}

void storeopen(store &s, const end &in, bool whole)
{
	s.page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	s.step = std::max(stepmin, s.page);
	// A packet-mode pipe's records are a page at most, and a read that
	// offers less drops the rest of one; its read end does not show the
	// mode, so every pipe's read is offered a page.
	s.least = in.type == kind::pipe ? s.page : 1;
	bool file = in.type == kind::regular;
	s.first = file ? firstfile : firstblock;
	std::size_t n = whole ? learnsize(s, in) : 0;
	n = std::max(n ? n : firstblock, 2 * s.page);
	if (!s.sized && reserve(s, n))
		return;
	void *p = s.toolarge ? MAP_FAILED : map(n);
	// Where a read of a step past it is refused, the least that holds it
	// and a line feed.
	if (s.sized && !s.toolarge && p == MAP_FAILED)
		p = map(n = pageup(s, s.size + 1));
	// A file too large to hold may still begin with a 'T', which needs
	// only a few bytes.
	s.toolarge = s.toolarge || (s.sized && p == MAP_FAILED);
	for (std::size_t less : {firstblock, stepmin, 2 * s.page})
		if (p == MAP_FAILED && less <= n)
			p = map(n = less);
	s.base = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
	s.room = s.reserved = s.base ? n : 0;
}

got storefill(store &s, end &in, std::size_t count, off_t at, bool once)
{
	off_t origin = at >= 0 ? at - static_cast<off_t>(count) : -1;
	got g;
	g.count = count;
	bool records = in.type == kind::records;
	while (s.base && !(g.count > 0 && s.toolarge)) {
		ssize_t need = records ? recsize(in) : 0;
		int err = need < 0 ? errno : 0;
		std::size_t whole =
		        static_cast<std::size_t>(std::max<ssize_t>(need, 0));
		// Room even after a failure: the answer takes a line feed.
		if (!makeroom(s, g.count, whole))
			break;
		if (err) {
			g.readerr = err;
			break;
		}
		std::size_t n = readsize(s, g.count, whole);
		if (g.count == 0)
			n = std::max(std::min(n, s.first), whole);
		faultin(s, g.count, n);
		char *p = s.base + g.count;
		ssize_t r = records       ? readrecord(in.fd, p, n)
		            : origin >= 0 ? pread(in.fd, p, n, origin + g.count)
		                          : read(in.fd, p, n);
		if (r == 0) {
			g.ended = true;
			g.shrank =
			        shrank(in, (origin >= 0 ? origin : in.offset) +
			                           g.count);
			break;
		}
		if (r < 0) {
			if (onerror(in, POLLIN, false) == next::retry)
				continue;
			g.readerr = errno;
			break;
		}
		raisefull(in, r);
		g.count += static_cast<std::size_t>(r);
		filled(s, g.count);
		if (once)
			break;
	}
	stophelpers(s);
	// Where the reads ended, or where the one that failed began, as a
	// plain read loop leaves it.
	if (origin >= 0)
		lseek(in.fd, origin + static_cast<off_t>(g.count), SEEK_SET);
	// Stopped short of the end, and not by a read: no room to be had.
	g.nomem = !s.base || (!g.ended && g.readerr == 0 && !once);
	g.ended = g.ended || g.readerr != 0 || g.nomem;
	return g;
}
