// The store: the input as it is read, in one anonymous mapping.
//
// Faulting fresh pages in costs several times what copying into them does,
// so each read's pages are faulted in as one batch just before it, and for
// a large input helper threads fault in the pages ahead of the reads, never
// more than lead past them.  The threads share one lock and one condition;
// nothing else of the store is touched by them.  doc/design.md gives the
// figures.
#include "store.h"

#include "io.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t firstblock = 1 << 20; // the first read's most
// A regular file's, which the kernel may drain or copy past it: the less
// read into memory first, the less to drop or to copy by hand.
constexpr std::size_t firstfile = 1 << 16;
// Least room a read after the first is offered: a packet pipe's records
// are a page at most, and the more each read may take, the fewer reads.
constexpr std::size_t recmin = 1 << 16;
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
constexpr std::size_t stackmin = 1 << 16; // a helper's stack, at least

char *base;
std::size_t room; // a whole number of pages
std::size_t held; // base[room, held) is reserved for it, not yet usable
std::size_t page;
std::size_t first; // the first read's most
std::size_t least; // the least room a read is offered
bool known;        // the input's size was known when the store was mapped
bool toolarge;     // and could not be mapped: only a 'T' can be answered
bool records;      // a socket of records, each sized before it is read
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
	return sys::populate(base + from, to - from);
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
// own, which on two CPUs the helpers only slow down.  None where pages
// cannot be faulted in ahead, and where none can be started, none are
// tried again.
void start()
{
	if (want < 0) {
		int n = sys::canpopulate ? sys::cpus() : 1;
		want = n > (known ? 1 : 2) ? std::min(n, helpmax) : 0;
	}
	pthread_attr_t at;
	if (want == 0)
		return;
	if (pthread_attr_init(&at) != 0) {
		want = 0;
		return;
	}
	// Small, but never below what the system needs; its default where
	// even that is refused.
	std::size_t stack = stackmin;
#ifdef PTHREAD_STACK_MIN
	stack = std::max(stack, static_cast<std::size_t>(PTHREAD_STACK_MIN));
#endif
	if (pthread_attr_setstacksize(&at, stack) != 0) {
		pthread_attr_destroy(&at);
		if (pthread_attr_init(&at) != 0) {
			want = 0;
			return;
		}
	}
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
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p != MAP_FAILED)
		sys::smallpages(static_cast<char *>(p), size);
	return p;
}

// Where the pages cannot be moved (no mremap), the store grows in place
// in address space reserved for it: reserved, it costs no memory.  As much
// as the address space gives, up to a quarter of a 64-bit one's usual
// 128 TiB, or 1 GiB of a 32-bit one.  False where none could be.
bool reserve(std::size_t n)
{
	if (sys::canremap)
		return false;
	int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_NORESERVE
	flags |= MAP_NORESERVE;
#endif
	for (std::size_t most = sizeof(void *) > 4 ? std::size_t{1} << 45
	                                           : 1 << 30;
	     most > n; most /= 2) {
		void *p = mmap(nullptr, most, PROT_NONE, flags, -1, 0);
		if (p == MAP_FAILED)
			continue;
		if (mprotect(p, n, PROT_READ | PROT_WRITE) != 0) {
			munmap(p, most);
			return false;
		}
		base = static_cast<char *>(p);
		room = n;
		held = most;
		return true;
	}
	return false;
}

// To room + more bytes: in place where it was reserved; else mremap moves
// the pages rather than copying them; where that is refused, a new
// mapping takes a copy.
bool resize(std::size_t more)
{
	if (held - room >= more &&
	    mprotect(base + room, more, PROT_READ | PROT_WRITE) == 0) {
		room += more;
		return true;
	}
	void *p =
	        held == room ? sys::remap(base, room, room + more) : MAP_FAILED;
	if (p == MAP_FAILED) {
		p = map(room + more);
		if (p == MAP_FAILED)
			return false;
		std::memcpy(p, base, room);
		munmap(base, held);
	} else {
		sys::smallpages(static_cast<char *>(p), room + more);
	}
	base = static_cast<char *>(p);
	room += more;
	held = room;
	return true;
}

// By need bytes at least.  Doubling keeps the cost per byte flat.  Where
// memory is short, a smaller step may still fit, as long as it holds need.
bool grow(std::size_t need)
{
	stop();
	for (std::size_t more = std::max({room, growmin, up(need)});
	     more >= std::max(recmin, need); more /= 2)
		if (room <= SIZE_MAX - more && resize(more))
			return true;
	return false;
}

// Room for the next read, with count bytes in, need of them for a whole
// record: grows the store where less than that is left, and from the first
// MiB on faults in the pages the read will take.  Returns what the read
// may take; 0 where the store cannot grow.
std::size_t roomfor(std::size_t count, std::size_t need)
{
	need = std::max(need, count > 0 ? least : 1);
	if (room - count < need && !grow(need - (room - count)))
		return 0;
	std::size_t most = room - count;
	// Only a large input is worth the batches; until then a read stays
	// short of them, or one huge read would fault its pages in one by one.
	if (count < ahead)
		return std::min(most, std::max({ahead - count, least, need}));
	most = std::max(std::min(most, ahead), need);
	bool worth = known ? total >= helpfile : count >= helppipe;
	if (worth && nhelpers == 0)
		start();
	std::size_t upto = std::min(room, up(count + most));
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
	return most;
}

// The reads have filled the store up to count.
void filled(std::size_t count)
{
	// The reads fault their own pages in below the first batch.
	pthread_mutex_lock(&shared.lock);
	shared.front = std::max(shared.front, std::min(room, up(count)));
	pthread_mutex_unlock(&shared.lock);
}

// The size of fd's next record, 0 where the input has ended (or the record
// is empty, which the read then takes for the end); -1 where that failed.
ssize_t recsize(int fd)
{
	for (;;) {
		ssize_t n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
		if (n >= 0 || after(fd, POLLIN, false) != again)
			return n;
	}
}

// One whole record into p[0, n); a record cut short by the kernel all the
// same is an error.
ssize_t take(int fd, char *p, std::size_t n)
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

} // namespace

void storeopen(int fd, bool whole)
{
	page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	least = std::max(recmin, page);
	struct stat st = {};
	bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	first = file ? firstfile : firstblock;
	int type = 0;
	socklen_t len = sizeof type;
	records = !file && S_ISSOCK(st.st_mode) &&
	          getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
	          type != SOCK_STREAM;
	off_t at = whole && file ? lseek(fd, 0, SEEK_CUR) : -1;
	known = at >= 0 && st.st_size > at;
	std::size_t n = firstblock;
	if (known) {
		// A size that does not fit in memory's addresses at all.
		auto rest = static_cast<std::uintmax_t>(st.st_size - at);
		toolarge = rest > SIZE_MAX / 2;
		total = toolarge ? 0 : static_cast<std::size_t>(rest);
		// The read that finds the end takes room too.
		n = toolarge ? firstblock : up(total) + least;
	}
	n = std::max(n, 2 * page);
	if (!known && reserve(n))
		return;
	void *p = toolarge ? MAP_FAILED : map(n);
	// A file too large to hold may still begin with a 'T', which needs
	// only a few bytes.
	toolarge = toolarge || (known && p == MAP_FAILED);
	for (std::size_t less : {firstblock, recmin, 2 * page})
		if (p == MAP_FAILED && less <= n)
			p = map(n = less);
	base = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
	room = held = base ? n : 0;
}

fill storefill(int fd, std::size_t count, bool once)
{
	fill f = {base, count, room, 0, false, false};
	int cap = pipecap(fd);
	while (base && !(count > 0 && toolarge)) {
		ssize_t need = records ? recsize(fd) : 0;
		int err = need < 0 ? errno : 0;
		// Room even after a failure: the answer takes a line feed.
		std::size_t want = roomfor(
		        f.count,
		        static_cast<std::size_t>(std::max<ssize_t>(need, 0)));
		if (want == 0)
			break;
		if (err) {
			f.err = err;
			break;
		}
		if (f.count == 0)
			want = std::max(std::min(want, first),
			                static_cast<std::size_t>(need));
		char *p = base + f.count;
		ssize_t n = records ? take(fd, p, want) : read(fd, p, want);
		if (n == 0) {
			f.end = true;
			break;
		}
		if (n < 0) {
			if (after(fd, POLLIN, false) == again)
				continue;
			f.err = errno;
			break;
		}
		cap = widen(fd, cap, n);
		f.count += static_cast<std::size_t>(n);
		filled(f.count);
		if (once)
			break;
	}
	stop();
	// Stopped short of the end, and not by a read: no room to be had.
	f.nomem = !base || (!f.end && f.err == 0 && !once);
	f.end = f.end || f.err != 0 || f.nomem;
	f.base = base;
	f.room = room;
	return f;
}
