// A read lease on a regular file (fcntl F_SETLEASE, Linux only).
#include "lease.h"

#include "sys.h"

#ifdef LINKECHO_LINUX

#include "fs.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// SIGURG's default is to be ignored: a break cannot end the process, and,
// not being a real-time signal, it never falls back to SIGIO.
constexpr int breaksig = SIGURG;

// The break's signal, blocked and readable from a descriptor of its own;
// -1 where it cannot be.  Blocked before the lease is taken, so that no
// break is lost, and left blocked: a pending one does nothing.
int opennotice()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, breaksig);
	if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
		return -1;
	return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Whether the memfd fd is sealed against writes and shrinking, so that no
// byte it holds can change: the kernel grants F_SEAL_WRITE only once no
// writable mapping is left, and then refuses every write and writable
// mapping, but not a truncation, which F_SEAL_SHRINK refuses (cut and
// grown again, it would hold zeros).  F_SEAL_FUTURE_WRITE leaves the
// mappings made before it writable.
bool sealed(int fd)
{
#ifdef F_SEAL_WRITE
	constexpr int frozen = F_SEAL_WRITE | F_SEAL_SHRINK;
	int seals = fcntl(fd, F_GET_SEALS);
	return seals >= 0 && (seals & frozen) == frozen;
#else
	return false;
#endif
}

// Whether every writer of the file fd, st, opens it through this kernel,
// so that a lease holds it off; and l.timed where every write, mapped ones
// too, moves its status change time (ext2/3/4 and btrfs: their
// page_mkwrite does.  Not tmpfs, which has none, so that a page mapped
// writable by a read is written unseen; nor XFS, whose files opened by
// handle are written without their times).  The local file systems whose
// files only an open can write:
// ext2/3/4, XFS, btrfs, an overlay (whose layers, written from outside,
// are undefined for the kernel too), and tmpfs but for a file with no
// name, which may be a memfd or shared memory the kernel made without an
// open: none is ever linked into a mounted tmpfs.
bool seesall(int fd, const struct stat &st, lease &l)
{
	std::uint32_t type = fs::type(fd);
	l.timed = type == fs::ext || type == fs::btrfs;
	return l.timed || type == fs::xfs || type == fs::overlay ||
	       (type == fs::tmpfs && st.st_nlink > 0);
}

} // namespace

lease takelease(const end &in, bool notice)
{
	lease l;
	if (sealed(in.fd)) {
		l.sealed = true;
		return l;
	}
	// The seconds a writer waits before the kernel takes a lease away: 0
	// for never, where a writer would wait for good.
	if (!seesall(in.fd, in.st, l) ||
	    sys::tunable("/proc/sys/fs/lease-break-time") <= 0)
		return l;
	// The file itself, opened again: /proc/self/fd/0 names it, not a path
	// to it.  Only where it proves to be that file.
	int fd = open("/proc/self/fd/0",
	              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	          st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino;
	l.notice = ok && notice ? opennotice() : -1;
	// Looked at once leased: a writer let in before the first read moved
	// it since.
	if (!ok || (notice && l.notice < 0) ||
	    fcntl(fd, F_SETSIG, breaksig) != 0 ||
	    fcntl(fd, F_SETLEASE, F_RDLCK) != 0 || fstat(fd, &l.at) != 0) {
		if (fd >= 0)
			close(fd);
		if (l.notice >= 0)
			close(l.notice);
		l.notice = -1;
		return l;
	}
	l.fd = fd;
	return l;
}

bool broken(lease &l)
{
	signalfd_siginfo si;
	bool told = false;
	while (l.notice >= 0 && read(l.notice, &si, sizeof si) > 0)
		told = true;
	// A signal from elsewhere is no break.  Where the lease cannot be
	// asked, it is taken for broken: the writer is let in the sooner.
	return told && l.fd >= 0 && fcntl(l.fd, F_GETLEASE) != F_RDLCK;
}

bool release(lease &l)
{
	if (l.sealed)
		return true;
	if (l.fd < 0)
		return false;
	// A lease the kernel has taken away cannot be released: EAGAIN.
	// Where the release fails otherwise, the lease is asked after: one
	// that still stands ends with its open file.
	int r = fcntl(l.fd, F_SETLEASE, F_UNLCK);
	bool stood = r == 0 ||
	             (errno != EAGAIN && fcntl(l.fd, F_GETLEASE) == F_RDLCK);
	close(l.fd);
	if (l.notice >= 0)
		close(l.notice);
	l = lease();
	return stood;
}

#else

lease takelease(const end &, bool)
{
	return lease();
}

bool broken(lease &)
{
	return false;
}

bool release(lease &)
{
	return false;
}

#endif
