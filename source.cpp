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
constexpr std::size_t pipesize = 1 << 20;  // the unprivileged maximum
constexpr std::size_t splicemin = 1 << 16; // below this a write is as cheap
constexpr std::size_t ahead = 1 << 20;     // most read, and made ready, at once

// The store: the input at array[0, count), and always room for one more
// byte, the line feed that an echo may need.  room is never below firstroom.
char *array;
std::size_t room;
std::size_t ready; // array[0, ready) has its pages in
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
	for (std::size_t more = room; more >= 1 << 16; more /= 2) {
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
// as read() touches them: a third less CPU behind a pipe.  Where
// MADV_POPULATE_WRITE is missing this fails and they fault in as usual.
void prefault(std::size_t upto)
{
	if (upto <= ready)
		return;
	std::size_t from =
	        ready & ~(static_cast<std::size_t>(getpagesize()) - 1);
	madvise(array + from, upto - from, MADV_POPULATE_WRITE);
	ready = upto;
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
	std::size_t want = firstroom;
	struct stat st;
	bool file = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
	if (file) {
		off_t at = lseek(0, 0, SEEK_CUR);
		if (at >= 0 && st.st_size > at)
			want = std::max(
			        want,
			        static_cast<std::size_t>(st.st_size - at) + 2);
	} else {
		// A large input comes in faster through a larger pipe; where
		// standard input is no pipe this fails and changes nothing.
		fcntl(0, F_SETPIPE_SZ, static_cast<int>(pipesize));
	}
	void *p = map(want);
	// A file too large to hold may still begin with a 'T'.
	if (p == MAP_FAILED && want > firstroom)
		p = map(want = firstroom);
	if (p == MAP_FAILED)
		nomem();
	array = static_cast<char *>(p);
	room = want;
	// Large pages make a file several times faster to take in, but behind
	// a pipe they make it slower and erratic on some machines.
	return file;
}

// Write everything or fail; false leaves the reason in errno.  Into a pipe,
// a large answer's pages are handed over instead of copied: the store is
// never touched again, so the reader sees exactly these bytes.
bool put(const char *p, std::size_t n)
{
	bool splice = n >= splicemin;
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
// is read to its end through the first block and dropped.
void drain()
{
	for (;;) {
		ssize_t r = read(0, array + 1, firstroom - 1);
		if (r == 0)
			return;
		if (r < 0 && !await(0, POLLIN)) {
			readerr = errno;
			return;
		}
	}
}

void getline()
{
	std::size_t count = 0;
	bool file = setup();
	for (;;) {
		if (count + 1 == room)
			grow();
		std::size_t want = room - 1 - count;
		if (count == 0) {
			// Until the first byte is known, a read stays within
			// the first block: after a 'T' the rest is of no use.
			want = firstroom - 1;
		} else if (count >= ahead) {
			// Only a large input is worth the batches.
			want = std::min(want, ahead);
			prefault(count + want);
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
