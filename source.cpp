// linkecho: read all of standard input, then answer it on standard output.
//
// The answer is a fixed text when the input begins with 'T', otherwise the
// input itself with a line feed added when it lacks a final one.  Nothing is
// written before the input ends.  The input is read in large blocks into
// the store (store.h), and written from it.  A regular file going into a
// regular file or the null device, where nothing can read the answer while
// it is written, is copied by the kernel past its first block instead.
// doc/design.md tells why each road is as it is.

#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const char answer[] =
        "Tova e link kum nai noviq\n"
        "Quilbo browser:\n"
        "<a href=\"http://www.example.com\">http://www.example.com</a>\n"
        "a tova ne e: ftp://ftp.example.com/quilbo.comma\n";

// The first read stays within this: after a 'T' the rest is of no use.
constexpr std::size_t firstblock = 1 << 20;
// A regular file's, which the kernel may drain or copy past it: the less
// read into memory first, the less to drop or to copy by hand.
constexpr std::size_t firstfile = 1 << 16;
constexpr std::size_t pipesize = 1 << 20;  // pipe-max-size's default
constexpr std::size_t splicemin = 1 << 16; // below this a write is as cheap
// Most written at once, as cat does: a file system given one huge write may
// take its page cache in huge folios, several times slower where a virtual
// machine's host must back them afresh.
constexpr std::size_t writemax = 1 << 17;
constexpr std::size_t kernelmax = 1 << 30; // most asked of one kernel copy
constexpr std::size_t huge = 2 << 20;      // a large page

char *array;       // the store: the input's bytes, from the first on
bool fixed;        // the input began with 'T'
int last = -1;     // the echo's last byte written, -1 if none or unknown
int pipecap;       // the input pipe's size while not yet raised, else -1
int readerr;       // errno of the read that ended the input, 0 at its end
bool shrank;       // a copied file ended before the end it had shown
std::size_t block; // the first block: the store's size, up to firstblock

void warn(const char *what, int err)
{
	char msg[256];
	int n = std::snprintf(msg, sizeof msg, "linkecho: %s%s%s\n", what,
	                      err ? ": " : "", err ? std::strerror(err) : "");
	// Nothing more can be told if standard error fails too.
	if (n < 0 ||
	    write(2, msg,
	          std::min(sizeof msg - 1, static_cast<std::size_t>(n))) < 0)
		return;
}

[[noreturn]] void nomem()
{
	warn("input too large for memory", 0);
	std::exit(1);
}

// After a failed call on fd, with its errno: true where it is worth trying
// again, after a signal or once fd is ready (a descriptor left
// non-blocking by whoever shares it must not turn a lull into an error).
// errno is left as it was where false.
bool await(int fd, short events)
{
	if (errno == EINTR)
		return true;
	if (errno != EAGAIN)
		return false;
	pollfd p = {fd, events, 0};
	return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// The errors with which a kernel or a sandbox says that a splice,
// sendfile or copy_file_range is not supported here (coreutils' list).
bool refused(int err)
{
	switch (err) {
	case EXDEV:
	case EINVAL:
	case EBADF:
	case ENOSYS:
	case EOPNOTSUPP:
	case EPERM:
	case EFBIG:
	case ENOENT:
		return true;
	}
	return false;
}

bool nulldev(const struct stat &st)
{
	return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// Write everything or fail; false leaves the reason in errno.  Into a pipe,
// a large answer's pages are handed over instead of copied: the store is
// never touched again, so the reader sees exactly these bytes.  Into a
// file, the store's pages are given back as soon as they are written
// (store true): the file's page cache then takes memory just freed.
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
	// Raised only: its reader may have made it larger still.
	if (splice && fcntl(1, F_GETPIPE_SZ) < static_cast<int>(pipesize))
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
		// Whole 2 MiB ranges, so that no large page the kernel may have
		// given the store is split.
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

// Ends the process: tells what went wrong, the read first, then the write
// (ok false, its errno still set), and exits with status 1 where anything
// did, else 0.
[[noreturn]] void finish(bool ok)
{
	// Some file systems report a failed write only when it is closed.
	if (ok && close(1) < 0 && errno != EINTR)
		ok = false;
	int werr = errno;
	if (readerr)
		warn("read error", readerr);
	if (shrank)
		warn("input file shrank while it was copied", 0);
	if (!ok)
		warn("write error", werr);
	std::exit(readerr || shrank || !ok ? 1 : 0);
}

// Writes the answer: the fixed one, or array[0, count) and a line feed
// where the echo's last byte is not one; then ends the process.
[[noreturn]] void check(std::size_t count)
{
	bool ok;
	if (fixed) {
		ok = put(answer, sizeof answer - 1, false);
	} else {
		if (count > 0)
			last = static_cast<unsigned char>(array[count - 1]);
		// The read that ended the input was offered room, so there is
		// at least one byte left for the line feed.
		if (last != '\n')
			array[count++] = '\n';
		ok = put(array, count, true);
	}
	finish(ok);
}

// A large input comes in faster through a larger pipe, but raised pipes
// count against the user's quota: only a read that emptied a full pipe
// raises it, never an idle one.
void widen(ssize_t n)
{
	if (pipecap > 0 && n >= pipecap) {
		fcntl(0, F_SETPIPE_SZ, static_cast<int>(pipesize));
		pipecap = -1;
	}
}

// Once the first byte is a 'T' the answer is fixed and the rest of the
// input, after array[0, count), of no use, but it is still read to its
// end.  The kernel drops it without copying it out: spliced from a pipe,
// sent from a file into the null device.  Where both are refused, or
// /dev/null is not the null device (a chroot's may be a file or a FIFO), it
// is read into the store past its first page, which keeps the 'T'.
void drain()
{
	int null =
	        open("/dev/null", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	if (null >= 0 && (fstat(null, &st) != 0 || !nulldev(st))) {
		close(null);
		null = -1;
	}
	if (null >= 0 && null <= 2) {
		// It took the place of a closed standard descriptor, which
		// must stay closed.
		int high = fcntl(null, F_DUPFD_CLOEXEC, 3);
		close(null);
		null = high;
	}
	int how = null < 0 ? 2 : 0; // 0 splice, 1 sendfile, 2 read
	std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	for (;;) {
		ssize_t r;
		if (how == 0)
			r = splice(0, nullptr, null, nullptr, kernelmax, 0);
		else if (how == 1)
			r = sendfile(null, 0, nullptr, kernelmax);
		else
			r = read(0, array + page, block - page);
		if (r > 0) {
			widen(r);
			continue;
		}
		if (r == 0)
			return;
		if (await(0, POLLIN))
			continue;
		if (how < 2 && refused(errno)) {
			how++;
			continue;
		}
		readerr = errno;
		return;
	}
}

// The file road: standard input a regular file whose first block,
// array[0, count), is in.  Returns, having done nothing, where the file
// does not go on past it, or its size is not its content (/proc, /sys, a
// FUSE file that lies): the store then takes the rest.  Else it copies the
// rest, by the kernel where it can, and ends the process.
void copyrest(std::size_t count)
{
	struct stat in, out;
	off_t from = lseek(0, 0, SEEK_CUR);
	if (from < 0 || fstat(0, &in) != 0 || in.st_size <= from)
		return;
	// Its end is where a read finds nothing and the byte before is there.
	off_t end = in.st_size;
	char tail;
	if (pread(0, &tail, 1, end) != 0 || pread(0, &tail, 1, end - 1) != 1)
		return;
	// A shared input is left at its end whatever becomes of the output.
	if (lseek(0, end, SEEK_SET) != end)
		return;
	if (!put(array, count, false))
		finish(false);
	last = static_cast<unsigned char>(array[count - 1]);
	// The last byte is written from memory, so that the line feed
	// follows the byte actually written.
	off_t to = end - 1;
	bool null = fstat(1, &out) == 0 && nulldev(out);
	int how = null ? 1 : 0; // 0 copy_file_range, 1 sendfile, 2 read
	std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	while (from < to) {
		std::size_t n = static_cast<std::size_t>(
		        std::min<off_t>(to - from, kernelmax));
		ssize_t w;
		if (how == 0) {
			w = copy_file_range(0, &from, 1, nullptr, n, 0);
		} else if (how == 1) {
			w = sendfile(1, 0, &from, n);
		} else {
			// From the byte before, the last one written, in
			// page-aligned blocks.
			off_t at = from - 1;
			n = std::min(n + 1, block - static_cast<std::size_t>(
			                                    at % page));
			w = pread(0, array, n, at);
			if (w > 0 && !put(array + 1, w - 1, false))
				finish(false);
			if (w > 0) {
				last = static_cast<unsigned char>(array[w - 1]);
				from += w - 1;
				if (w == 1)
					w = 0; // nothing after that byte
			}
		}
		if (w > 0) {
			if (how < 2)
				last = -1; // unknown until a read gives it back
			continue;
		}
		if (w == 0 && how < 2) {
			// An end before the one it showed: a read tells.
			how = 2;
			continue;
		}
		if (w == 0) {
			shrank = true;
			check(0);
		}
		if (how == 2) {
			if (await(0, POLLIN))
				continue;
			readerr = errno;
			check(0);
		}
		if (await(1, POLLOUT))
			continue;
		// A refusal moves on to sendfile, any other failure to read and
		// write, whose call tells which side failed.
		how = how == 0 && refused(errno) ? 1 : 2;
	}
	array[0] = tail;
	check(1);
}

// Whether the kernel may copy a regular file into standard output: a
// regular file that is not the input (the same inode number on another
// device is taken for it: overlayfs shows one file so), or the null device.
// Anything with a reader takes the store: a copy paced by the reader lets
// it overtake the input, and pages spliced from the page cache show the
// file as it is when read, not as it was.
bool kernelout(const struct stat &in)
{
	struct stat out;
	if (fstat(1, &out) != 0)
		return false;
	return (S_ISREG(out.st_mode) && out.st_ino != in.st_ino) ||
	       nulldev(out);
}

void getline()
{
	struct stat in;
	bool file = fstat(0, &in) == 0 && S_ISREG(in.st_mode);
	int fl = fcntl(0, F_GETFL);
	// An O_DIRECT file's end cannot be checked with an unaligned read.
	bool road = file && fl >= 0 && !(fl & O_DIRECT) && kernelout(in);
	std::size_t rest = 0;
	if (file) {
		off_t at = lseek(0, 0, SEEK_CUR);
		if (at >= 0 && in.st_size > at)
			rest = static_cast<std::size_t>(in.st_size - at);
	} else {
		pipecap = fcntl(0, F_GETPIPE_SZ);
		if (pipecap >= static_cast<int>(pipesize))
			pipecap = -1;
	}
	// A regular file's store is its size, unless the kernel will copy it.
	bool whole = file && !road && rest > 0;
	array = storeopen(whole ? rest : firstblock, whole);
	if (!array)
		nomem();
	block = std::min(storesize(), firstblock);
	std::size_t count = 0;
	for (;;) {
		std::size_t want;
		array = storeroom(count, &want);
		if (!array)
			nomem();
		// Until the first byte is known, a read stays within the first
		// block.
		if (count == 0)
			want = file ? std::min(block, firstfile) : block;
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
		storeread(count);
		if (first && array[0] == 'T') {
			fixed = true;
			drain();
			break;
		}
		if (first && road)
			copyrest(count);
	}
	storedone();
	check(count);
}

} // namespace

int main()
{
	getline();
	return 0;
}
