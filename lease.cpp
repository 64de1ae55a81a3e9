// A read lease on a regular file (fcntl F_SETLEASE, Linux only).
#include "lease.h"

#include "sys.h"

#ifdef LINKECHO_LINUX

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Seconds a writer waits for a lease before the kernel takes it away; 0
// for never, -1 where it cannot be told.  Opened without blocking: a FIFO
// in its place (a chroot's own /proc) would hang the open.
long breaktime()
{
	int fd = open("/proc/sys/fs/lease-break-time",
	              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	char buf[24];
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return -1;
	buf[n] = '\0';
	char *end;
	long s = std::strtol(buf, &end, 10);
	return end != buf && (*end == '\n' || *end == '\0') ? s : -1;
}

} // namespace

int takelease(const struct stat &in)
{
	if (breaktime() <= 0)
		return -1;
	// The file itself, opened again: /proc/self/fd/0 names it, not a path
	// to it.  Only where it proves to be that file.
	int fd = open("/proc/self/fd/0",
	              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	// SIGURG's default is to be ignored: a break cannot end the process,
	// and, not being a real-time signal, it never falls back to SIGIO.
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_dev != in.st_dev || st.st_ino != in.st_ino ||
	    fcntl(fd, F_SETSIG, SIGURG) != 0 ||
	    fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

bool release(int fd)
{
	if (fd < 0)
		return false;
	// A lease the kernel has taken away cannot be released: EAGAIN.
	bool stood = fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
	close(fd);
	return stood;
}

#else

int takelease(const struct stat &)
{
	return -1;
}

bool release(int)
{
	return false;
}

#endif
