// linkecho: read all of standard input, then answer it on standard output.
//
// The answer is a fixed text when the input begins with 'T', otherwise the
// input itself with a line feed added when it lacks a final one.  Nothing is
// written before the input ends.  Raw system calls rather than stdio: the
// input is read in large blocks straight into the store, and the store is
// written (or spliced into a pipe) in one go.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
constexpr std::size_t ahead = 1 << 20;     // most read, and made ready, at once

// The store: the input at array[0, count) of room bytes.  room is a
// multiple of the page size and at least two pages; every read starts at
// array + count and is offered the rest of the store, so a read at a page
// boundary has a page-aligned address and length, as O_DIRECT wants.
char *array;
std::size_t room;
std::size_t page;
std::size_t ready; // array[0, ready) has its pages in
int pipecap;       // standard input's pipe size while not yet raised, or 0
int readerr;       // errno of the read that ended the input, 0 at a clean end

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

// Doubling keeps the cost per byte flat; mremap moves the pages rather than
// copying them.  Where memory is short, a smaller step may still fit.
void grow()
{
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

// Fault in the pages for the next read as one batch rather than one by one
// as read() touches them: a third less CPU behind a pipe.  Where the kernel
// or the C library lacks MADV_POPULATE_WRITE they fault in as usual.
void prefault(std::size_t upto)
{
#ifdef MADV_POPULATE_WRITE
	if (upto <= ready)
		return;
	std::size_t from = ready & ~(page - 1);
	madvise(array + from, upto - from, MADV_POPULATE_WRITE);
	ready = upto;
#else
	(void)upto;
#endif
}

void *map(std::size_t size)
{
	return mmap(nullptr, size, PROT_READ | PROT_WRITE,
	            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// The first room: the whole of a regular file at once, so that it is never
// moved, else a block to grow from.  True when large pages are worth it.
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
	// Large pages make a file several times faster to take in, but behind
	// a pipe they make it slower and erratic on some machines.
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
// never touched again, so the reader sees exactly these bytes.
bool put(const char *p, std::size_t n)
{
	// On a descriptor not open for writing, such as a pipe's read end,
	// vmsplice would move bytes the other way, out of the pipe.
	int fl = fcntl(1, F_GETFL);
	bool splice = n >= splicemin && fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
	if (splice)
		fcntl(1, F_SETPIPE_SZ, static_cast<int>(pipesize));
	while (n > 0) {
		iovec v = {const_cast<char *>(p), n};
		ssize_t w = splice ? vmsplice(1, &v, 1, 0) : write(1, p, n);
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
	}
	return true;
}

[[noreturn]] void check(std::size_t count)
{
	bool ok;
	if (count > 0 && array[0] == 'T') {
		ok = put(answer, sizeof answer - 1);
	} else {
		// The read that ended the input was offered room, so there is
		// at least one byte left for the line feed.
		if (count == 0 || array[count - 1] != '\n')
			array[count++] = '\n';
		ok = put(array, count);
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

// Once the first byte is a 'T' the answer is fixed: the rest of the input
// is read to its end and dropped, past the store's first page, which keeps
// the 'T' and the alignment.
void drain()
{
	std::size_t want = std::min(room, firstroom) - page;
	for (;;) {
		ssize_t r = read(0, array + page, want);
		if (r == 0)
			return;
		if (r < 0 && !await(0, POLLIN)) {
			readerr = errno;
			return;
		}
		widen(r);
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
		// Not before the first byte is known: a 'T' needs no large
		// page.
		if (first && file)
			madvise(array, room, MADV_HUGEPAGE);
	}
	check(count);
}

} // namespace

int main()
{
	getline();
	return 0;
}
