// linkecho: read all of standard input, then answer it on standard output.
//
// The answer is a fixed text when the input begins with 'T', otherwise the
// input itself with a line feed added when it lacks a final one.  Nothing is
// written before the input ends.  Raw system calls rather than stdio: the
// input is read in large blocks straight into the store, and the store is
// written (or spliced into a pipe) in one go.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const char answer[] =
        "Tova e link kum nai noviq\n"
        "Quilbo browser:\n"
        "<a href=\"http://www.example.com\">http://www.example.com</a>\n"
        "a tova ne e: ftp://ftp.example.com/quilbo.comma\n";

constexpr std::size_t firstroom = 1 << 20; // untouched pages cost nothing
constexpr std::size_t recmin = 1 << 16;    // least room a read is offered
constexpr std::size_t pipesize = 1 << 20;  // the unprivileged maximum
constexpr std::size_t splicemin = 1 << 16; // below this a write is as cheap
// Most written at once, as cat does: a file system given one huge write may
// take its page cache in huge folios, several times slower where a virtual
// machine's host must back them afresh.
constexpr std::size_t writemax = 1 << 17;
constexpr std::size_t ahead = 1 << 20;   // most read, and made ready, at once
constexpr std::size_t huge = 2 << 20;    // a large page
constexpr std::size_t helpmin = 8 << 20; // a smaller file is in sooner alone
constexpr int helpmax = 3;               // past four threads little is gained
// A pipe's helpers take the store in batches of chunk, no further than lead
// past what has been read: that much memory is held for nothing at the end.
constexpr std::size_t chunk = 1 << 19;
constexpr std::size_t lead = 3 << 20;
// Until a pipe's store outgrows the memory just freed, its pages come in
// fast on one thread, and helpers would only add CPU time.
constexpr std::size_t pipehelp = 256 << 20;

// The store: the input at array[0, count) of room bytes.  room is a
// multiple of the page size and at least two pages; every read starts at
// array + count and is offered the rest of the store, so a read at a page
// boundary has a page-aligned address and length, as O_DIRECT wants.
char *array;
std::size_t room;
std::size_t page;
// array[0, front) has its pages in, or is being faulted in.  A file's
// helpers fault the store in from its end down to back while the reads
// take it from the front: the two meet where their costs balance, and no
// two threads wait on one page table's lock.  A pipe's size is unknown, so
// its helpers take the store from front too, in chunks below gate.
std::atomic<std::size_t> front;
std::atomic<std::size_t> back{static_cast<std::size_t>(-1)};
// A pipe's helpers may fault the store in up to gate chunks; 0 stops them.
// 32 bits, as futex() waits on.
std::atomic<std::uint32_t> gate;
static_assert(sizeof gate == 4 && decltype(gate)::is_always_lock_free);
pthread_t helpers[helpmax];
int nhelpers;
int pipecap; // standard input's pipe size while not yet raised, or 0
int readerr; // errno of the read that ended the input, 0 at a clean end

void warn(const char *what, int err)
{
	const char *parts[] = {"linkecho: ", what, err ? ": " : "",
	                       err ? std::strerror(err) : "", "\n"};
	char msg[256];
	std::size_t n = 0;
	for (const char *s : parts)
		for (; *s && n < sizeof msg - 1; s++)
			msg[n++] = *s;
	// Nothing more can be told if standard error fails too.
	if (write(2, msg, n) < 0)
		return;
}

[[noreturn]] void nomem()
{
	warn("input too large for memory", 0);
	std::exit(1);
}

// A descriptor left non-blocking by whoever shares it must not turn a
// momentary lull into an error.
bool await(int fd, short events)
{
	if (errno == EINTR)
		return true;
	if (errno != EAGAIN)
		return false;
	pollfd p = {fd, events, 0};
	return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// Fault in array[from, to) as one batch rather than page by page as read()
// touches them: a third less CPU.  False where the kernel or the C library
// cannot, or memory is short; read() then faults the pages in itself.
bool populate(std::size_t from, std::size_t to)
{
#ifdef MADV_POPULATE_WRITE
	return madvise(array + from, to - from, MADV_POPULATE_WRITE) == 0;
#else
	(void)from;
	(void)to;
	return false;
#endif
}

void prefault(std::size_t upto)
{
	upto = std::min({room, (upto + page - 1) / page * page,
	                 back.load(std::memory_order_relaxed)});
	std::size_t from = front.load(std::memory_order_relaxed);
	// A file's helper that read front before this may fault in a few of
	// the same pages: harmless.
	while (from < upto && !front.compare_exchange_weak(
	                              from, upto, std::memory_order_relaxed))
		;
	if (from < upto)
		populate(from, upto);
}

long futex(int op, std::uint32_t val)
{
	return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&gate),
	               op | FUTEX_PRIVATE_FLAG, val, nullptr, nullptr, 0);
}

std::uint32_t limit(std::size_t count)
{
	return static_cast<std::uint32_t>(std::min(room, count + lead) / chunk);
}

// Let a pipe's helpers, where they run, go lead past count.
void allow(std::size_t count)
{
	std::uint32_t g = limit(count);
	std::uint32_t was = gate.load(std::memory_order_relaxed);
	if (was != 0 && g > was) {
		gate.store(g, std::memory_order_relaxed);
		futex(FUTEX_WAKE, INT32_MAX);
	}
}

// Faulting fresh pages in costs several times what copying into them does,
// most of all where a virtual machine's host must back them afresh, and it
// spreads over CPUs: helpers fault in a file's store while it is read.
void *help(void *)
{
	auto base = reinterpret_cast<std::uintptr_t>(array);
	std::size_t to = back.load(std::memory_order_relaxed);
	for (;;) {
		// Down to a large page's boundary: one page table each.
		std::uintptr_t at = (base + to - 1) / huge * huge;
		std::size_t from = at > base ? at - base : 0;
		from = std::max(from, front.load(std::memory_order_relaxed));
		if (from >= to)
			return nullptr;
		if (!back.compare_exchange_weak(to, from,
		                                std::memory_order_relaxed))
			continue;
		if (!populate(from, to))
			return nullptr;
		to = from;
	}
}

// A pipe's helper: the next chunk below the gate, else wait for the reads.
void *pace(void *)
{
	for (;;) {
		std::uint32_t g = gate.load(std::memory_order_relaxed);
		if (g == 0)
			return nullptr;
		std::size_t from = front.load(std::memory_order_relaxed);
		if (from + chunk > std::size_t{g} * chunk) {
			futex(FUTEX_WAIT, g);
			continue;
		}
		if (!front.compare_exchange_weak(from, from + chunk,
		                                 std::memory_order_relaxed))
			continue;
		if (!populate(from, from + chunk))
			return nullptr;
	}
}

// A pipe's helpers are started again after each move of the store: want
// is worked out once.
void start(bool file, std::size_t count)
{
	static int want = -1;
	if (want < 0) {
		// As many helpers as CPUs, not one fewer: on two CPUs the
		// second helper still takes a fifth off a 64 MiB file.  None
		// on one CPU.
		cpu_set_t cpus;
		int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0
		                ? CPU_COUNT(&cpus)
		                : 1;
		want = n > 1 ? std::min(n, helpmax) : 0;
	}
	pthread_attr_t at;
	if (want == 0 || pthread_attr_init(&at) != 0)
		return;
	pthread_attr_setstacksize(&at, 1 << 16);
	if (file)
		back.store(room, std::memory_order_relaxed);
	else
		gate.store(std::max(limit(count), std::uint32_t{1}),
		           std::memory_order_relaxed);
	while (nhelpers < want &&
	       pthread_create(&helpers[nhelpers], &at, file ? help : pace,
	                      nullptr) == 0)
		nhelpers++;
	pthread_attr_destroy(&at);
	if (nhelpers == 0) {
		// Not again: read() faults the pages in itself.
		want = 0;
		back.store(static_cast<std::size_t>(-1));
		gate.store(0);
	}
}

// Before the store moves, and once the input is in.
void stop()
{
	if (nhelpers == 0)
		return;
	back.store(0, std::memory_order_relaxed);
	gate.store(0, std::memory_order_relaxed);
	futex(FUTEX_WAKE, INT32_MAX);
	for (; nhelpers > 0; nhelpers--)
		pthread_join(helpers[nhelpers - 1], nullptr);
	back.store(static_cast<std::size_t>(-1), std::memory_order_relaxed);
}

// Doubling keeps the cost per byte flat; mremap moves the pages rather than
// copying them.  Where memory is short, a smaller step may still fit.
void grow()
{
	stop();
	for (std::size_t more = std::max(room, recmin); more >= recmin;
	     more /= 2) {
		if (room > static_cast<std::size_t>(-1) - more)
			continue;
		void *p = mremap(array, room, room + more, MREMAP_MAYMOVE);
		if (p != MAP_FAILED) {
			array = static_cast<char *>(p);
			room += more;
			return;
		}
	}
	nomem();
}

void *map(std::size_t size)
{
	return mmap(nullptr, size, PROT_READ | PROT_WRITE,
	            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// The first room: the whole of a regular file at once, so that it is never
// moved, else a block to grow from.  True for a regular file.
bool setup()
{
	page = static_cast<std::size_t>(getpagesize());
	std::size_t want = firstroom;
	struct stat st;
	bool file = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
	if (file) {
		off_t at = lseek(0, 0, SEEK_CUR);
		if (at >= 0 && st.st_size > at) {
			std::size_t left =
			        static_cast<std::size_t>(st.st_size - at);
			// And room for the read that finds the end.
			want = std::max(want, (left + page - 1) / page * page +
			                              recmin);
		}
	} else {
		// Not a pipe: -1, and it is never raised.
		pipecap = fcntl(0, F_GETPIPE_SZ);
		if (pipecap >= static_cast<int>(pipesize))
			pipecap = 0;
	}
	void *p = map(want);
	// A file too large to hold may still begin with a 'T', which needs
	// only a few bytes.
	for (std::size_t less : {firstroom, recmin, 2 * page})
		if (p == MAP_FAILED && less < want)
			p = map(want = less);
	if (p == MAP_FAILED)
		nomem();
	array = static_cast<char *>(p);
	room = want;
	return file;
}

// A large input comes in faster through a larger pipe, but raised pipes
// count against the user's quota: only a read that emptied a full pipe
// raises it, never an idle one.
void widen(ssize_t n)
{
	if (pipecap > 0 && n >= pipecap) {
		fcntl(0, F_SETPIPE_SZ, static_cast<int>(pipesize));
		pipecap = 0;
	}
}

// Write everything or fail; false leaves the reason in errno.  Into a pipe,
// a large answer's pages are handed over instead of copied: the store is
// never touched again, so the reader sees exactly these bytes.  Into a
// file, the store's pages are given back as soon as they are written: the
// file's page cache then takes memory just freed, cheaper than fresh.
bool put(const char *p, std::size_t n, bool store)
{
	struct stat st;
	bool known = fstat(1, &st) == 0;
	bool file = known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
	// On a pipe's read end vmsplice would move bytes the other way, out
	// of the pipe.
	int fl = fcntl(1, F_GETFL);
	bool splice = known && S_ISFIFO(st.st_mode) && n >= splicemin &&
	              fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
	if (splice)
		fcntl(1, F_SETPIPE_SZ, static_cast<int>(pipesize));
	const char *kept = p; // the store from here on is still held
	while (n > 0) {
		iovec v = {const_cast<char *>(p), n};
		ssize_t w = splice ? vmsplice(1, &v, 1, 0)
		                   : write(1, p, std::min(n, writemax));
		if (w < 0) {
			if (splice && (errno == EBADF || errno == EINVAL ||
			               errno == ENOSYS || errno == EPERM))
				splice = false; // not a pipe, or not allowed
			else if (!await(1, POLLOUT))
				return false;
			continue;
		}
		if (w == 0) {
			// No progress: never loop on it.
			if (!splice) {
				errno = ENOSPC;
				return false;
			}
			splice = false;
			continue;
		}
		p += w;
		n -= static_cast<std::size_t>(w);
		// Whole large pages, so that none is split.
		auto done = reinterpret_cast<std::uintptr_t>(p) / huge * huge;
		if (store && file &&
		    done > reinterpret_cast<std::uintptr_t>(kept)) {
			const char *to = reinterpret_cast<const char *>(done);
			madvise(const_cast<char *>(kept),
			        static_cast<std::size_t>(to - kept),
			        MADV_DONTNEED);
			kept = to;
		}
	}
	return true;
}

[[noreturn]] void check(std::size_t count)
{
	bool ok;
	if (count > 0 && array[0] == 'T') {
		ok = put(answer, sizeof answer - 1, false);
	} else {
		// The read that ended the input was offered room, so there is
		// at least one byte left for the line feed.
		if (count == 0 || array[count - 1] != '\n')
			array[count++] = '\n';
		ok = put(array, count, true);
	}
	// Some file systems report a failed write only when it is closed.
	if (ok && close(1) < 0 && errno != EINTR)
		ok = false;
	int werr = errno;
	if (readerr)
		warn("read error", readerr);
	if (!ok)
		warn("write error", werr);
	std::exit(readerr || !ok ? 1 : 0);
}

// Once the first byte is a 'T' the answer is fixed and the rest of the
// input of no use, but it is still read to its end.  The kernel drops it
// without copying it out: spliced from a pipe, sent from a file into
// /dev/null.  Where both are refused it is read into the store past its
// first page, which keeps the 'T' and the alignment.
void drain()
{
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null >= 0 && null <= 2) {
		// It took the place of a closed standard descriptor, which
		// must stay closed.
		int high = fcntl(null, F_DUPFD_CLOEXEC, 3);
		close(null);
		null = high;
	}
	int how = null < 0 ? 2 : 0; // 0 splice, 1 sendfile, 2 read
	std::size_t want = std::min(room, firstroom) - page;
	for (;;) {
		ssize_t r;
		if (how == 0)
			r = splice(0, nullptr, null, nullptr, 1 << 30, 0);
		else if (how == 1)
			r = sendfile(null, 0, nullptr, 1 << 30);
		else
			r = read(0, array + page, want);
		if (r > 0) {
			widen(r);
			continue;
		}
		if (r == 0)
			return;
		if (await(0, POLLIN))
			continue;
		// Refused: the next way.  What read() says is the truth.
		if (how < 2) {
			how++;
			continue;
		}
		readerr = errno;
		return;
	}
}

void getline()
{
	std::size_t count = 0;
	bool file = setup();
	for (;;) {
		std::size_t want;
		if (count == 0) {
			// Until the first byte is known, a read stays within
			// the first block: after a 'T' the rest is of no use.
			want = std::min(room, firstroom);
		} else {
			// A record of a packet pipe or socket that finds too
			// little room is cut short, the rest dropped.
			if (room - count < recmin)
				grow();
			want = room - count;
			if (count >= ahead) {
				// Only a large input is worth the batches.
				want = std::min(want, ahead);
				if (!file && count >= pipehelp && nhelpers == 0)
					start(false, count);
				allow(count);
				prefault(count + want);
			}
		}
		ssize_t n = read(0, array + count, want);
		if (n == 0)
			break;
		if (n < 0) {
			if (await(0, POLLIN))
				continue;
			readerr = errno;
			break;
		}
		widen(n);
		bool first = count == 0;
		count += static_cast<std::size_t>(n);
		if (first && array[0] == 'T') {
			drain();
			break;
		}
		if (first && file && room - count >= helpmin)
			start(true, count);
	}
	stop();
	check(count);
}

} // namespace

int main()
{
	getline();
	return 0;
}
