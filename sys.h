// The Linux-only calls, each with a stand-in: elsewhere, or built with
// LINKECHO_POSIX, a shortcut fails with ENOSYS and its caller makes the
// plain call, and a question only Linux can answer gets the answer that
// has the input read whole (doc/design.md's words).
#ifndef SYS_H
#define SYS_H

#include <cerrno>
#include <cstddef>
#include <ctime>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__) && !defined(LINKECHO_POSIX)
#define LINKECHO_LINUX 1
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
// Linux 5.14; C libraries before 2.35 lack the name.  An older kernel
// answers EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace sys {

// The most asked of one call that moves bytes in the kernel (splice,
// sendfile, copy_file_range): within what any of them takes.
constexpr std::size_t kernelmost = std::size_t{1} << 30;

#ifdef LINKECHO_LINUX

// n bytes from the pipe in into out, by the kernel.
inline ssize_t splice(int in, int out, std::size_t n)
{
	return ::splice(in, nullptr, out, nullptr, n, 0);
}

// p[0, n) handed to the pipe out as pages, not copied.
inline ssize_t vmsplice(int out, const char *p, std::size_t n)
{
	iovec v = {const_cast<char *>(p), n};
	return ::vmsplice(out, &v, 1, 0);
}

// n bytes of in from *at into out at its offset, by the kernel.
inline ssize_t copyrange(int in, off_t *at, int out, std::size_t n)
{
	return ::copy_file_range(in, at, out, nullptr, n, 0);
}

inline ssize_t sendfile(int out, int in, off_t *at, std::size_t n)
{
	return ::sendfile(out, in, at, n);
}

// p[0, n) written to out where that needs no wait, else EAGAIN, as if out
// were non-blocking, which it need not be: pwritev2's RWF_NOWAIT, which
// pipes and sockets take on a recent kernel, FIFOs and terminals not.
// Made as a system call, since not every C library names it.
inline ssize_t writenow(int out, const char *p, std::size_t n)
{
#ifdef SYS_pwritev2
	constexpr long nowait = 0x8; // RWF_NOWAIT, Linux 4.14
	iovec v = {const_cast<char *>(p), n};
	// Each argument a long, as the call takes them; at the descriptor's
	// own offset: -1 in both halves.
	return syscall(SYS_pwritev2, static_cast<long>(out), &v, 1L, -1L, -1L,
	               nowait);
#else
	errno = ENOSYS;
	return -1;
#endif
}

// A pipe's size, -1 where fd is none.
inline int pipesize(int fd)
{
	return fcntl(fd, F_GETPIPE_SZ);
}

inline bool setpipesize(int fd, int size)
{
	return fcntl(fd, F_SETPIPE_SZ, size) >= 0;
}

// A new pipe, its ends close-on-exec, as pipe(2) answers.
inline int makepipe(int fd[2])
{
	return pipe2(fd, O_CLOEXEC);
}

// The number a file of /proc/sys holds ("45\n"); -1 where it cannot be
// told.  Opened without blocking: a FIFO in its place (a chroot's own
// /proc) would hang the open.
inline long tunable(const char *name)
{
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	char buf[24];
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return -1;
	buf[n] = '\0';
	char *stop;
	long v = std::strtol(buf, &stop, 10);
	return stop != buf && (*stop == '\n' || *stop == '\0') ? v : -1;
}

// Faults p[0, n) in, writable, as one batch.
constexpr bool canpopulate = true;

inline bool populate(char *p, std::size_t n)
{
	return madvise(p, n, MADV_POPULATE_WRITE) == 0;
}

// The store's pages given back, its contents gone.
inline void giveback(char *p, std::size_t n)
{
	madvise(p, n, MADV_DONTNEED);
}

// Small pages only, whatever the system's default.
inline void smallpages(char *p, std::size_t n)
{
	madvise(p, n, MADV_NOHUGEPAGE);
}

// Whether remap can move a mapping's pages.
constexpr bool canremap = true;

inline void *remap(void *p, std::size_t size, std::size_t now)
{
	return mremap(p, size, now, MREMAP_MAYMOVE);
}

// The CPUs this process may run on.
inline int cpus()
{
	cpu_set_t set;
	return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
	                                                   : 1;
}

// Whether st is the null device, by its number.
inline bool nulldev(const struct stat &st)
{
	return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// Whether a descriptor's flags (F_GETFL) hold O_DIRECT: a file's reads
// and writes must then be aligned, a pipe gives packets.
inline bool direct(int flags)
{
	return flags & O_DIRECT;
}

// Whether fd is a pseudo-terminal's master: opened again, by its name or
// through /proc/self/fd, it would be a new terminal's.
inline bool ptymaster(int fd)
{
	int n;
	return ioctl(fd, TIOCGPTN, &n) == 0;
}

// Sets or clears O_DIRECT on fd's open file; false where it cannot.
inline bool setdirect(int fd, bool on)
{
	int fl = fcntl(fd, F_GETFL);
	return fl >= 0 &&
	       fcntl(fd, F_SETFL, on ? fl | O_DIRECT : fl & ~O_DIRECT) == 0;
}

#else

inline ssize_t splice(int, int, std::size_t)
{
	errno = ENOSYS;
	return -1;
}

inline ssize_t vmsplice(int, const char *, std::size_t)
{
	errno = ENOSYS;
	return -1;
}

inline ssize_t copyrange(int, off_t *, int, std::size_t)
{
	errno = ENOSYS;
	return -1;
}

inline ssize_t sendfile(int, int, off_t *, std::size_t)
{
	errno = ENOSYS;
	return -1;
}

inline ssize_t writenow(int, const char *, std::size_t)
{
	errno = ENOSYS;
	return -1;
}

inline int pipesize(int)
{
	return -1;
}

inline bool setpipesize(int, int)
{
	return false;
}

inline int makepipe(int *)
{
	errno = ENOSYS;
	return -1;
}

inline long tunable(const char *)
{
	return -1;
}

constexpr bool canpopulate = false;

inline bool populate(char *, std::size_t)
{
	return false;
}

// Advice only: the pages may stay.
inline void giveback(char *p, std::size_t n)
{
	posix_madvise(p, n, POSIX_MADV_DONTNEED);
}

inline void smallpages(char *, std::size_t)
{
}

constexpr bool canremap = false;

inline void *remap(void *, std::size_t, std::size_t)
{
	errno = ENOSYS;
	return MAP_FAILED;
}

inline int cpus()
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? static_cast<int>(n) : 1;
}

// Where the null device's number is not known, nothing is taken for it.
inline bool nulldev(const struct stat &)
{
	return false;
}

inline bool direct(int)
{
	return false;
}

inline bool ptymaster(int)
{
	return false;
}

inline bool setdirect(int, bool)
{
	return false;
}

#endif

// A file's modification and status change times: POSIX names them
// st_mtim and st_ctim, macOS st_mtimespec and st_ctimespec.
inline const timespec &mtime(const struct stat &st)
{
#ifdef __APPLE__
	return st.st_mtimespec;
#else
	return st.st_mtim;
#endif
}

inline const timespec &ctime(const struct stat &st)
{
#ifdef __APPLE__
	return st.st_ctimespec;
#else
	return st.st_ctim;
#endif
}

} // namespace sys

#endif
