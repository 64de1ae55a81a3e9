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
// for never, -1 where it cannot be told.
long breaktime()
{
	int fd = open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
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

lease takelease(int fd)
{
	lease l;
	if (breaktime() <= 0)
		return l;
	f_owner_ex owner;
	int sig = fcntl(fd, F_GETSIG);
	// SIGURG's default is to be ignored: a break cannot end the process,
	// and, not being a real-time signal, it never falls back to SIGIO.
	if (sig < 0 || fcntl(fd, F_GETOWN_EX, &owner) != 0 ||
	    fcntl(fd, F_SETSIG, SIGURG) != 0)
		return l;
	if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
		fcntl(fd, F_SETSIG, sig);
		return l;
	}
	l.held = true;
	l.sig = sig;
	l.ownertype = owner.type;
	l.owner = owner.pid;
	return l;
}

bool release(int fd, const lease &l)
{
	if (!l.held)
		return false;
	// A lease the kernel has taken away cannot be released: EAGAIN.
	bool stood = fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
	f_owner_ex owner = {};
	owner.type = static_cast<decltype(owner.type)>(l.ownertype);
	owner.pid = l.owner;
	fcntl(fd, F_SETOWN_EX, &owner);
	fcntl(fd, F_SETSIG, l.sig);
	return stood;
}

#else

lease takelease(int)
{
	return {};
}

bool release(int, const lease &)
{
	return false;
}

#endif
