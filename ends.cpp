// Standard input and output, each looked at once.
#include "ends.h"

#include "storage.h"
#include "sys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Describes fd in e, a fresh end.
void look(int fd, end &e)
{
	// A descriptor that is closed keeps the defaults, kind::other and offset -1, which copyable()
	// turns down.
	if (fstat(fd, &e.st) != 0)
		return;
	int fl = fcntl(fd, F_GETFL);
	e.direct = fl >= 0 && sys::direct(fl);
	// O_RDWR counts as writable too; writeall() gifts pages to a pipe only where this holds.
	e.writable = fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
	int type = SOCK_STREAM;
	socklen_t len = sizeof type;
	mode_t m = e.st.st_mode;
	if (S_ISREG(m)) {
		e.type = kind::regular;
		e.offset = lseek(fd, 0, SEEK_CUR);
	} else if (S_ISFIFO(m)) {
		e.type = kind::pipe;
	} else if (sys::nulldev(e.st)) {
		e.type = kind::null;
	} else if (S_ISBLK(m)) {
		e.type = kind::block;
	} else if (S_ISSOCK(m) &&
	           getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
	           type != SOCK_STREAM) {
		e.type = kind::records;
	}
}

} // namespace

ends describe()
{
	ends e;
	look(0, e.in);
	look(1, e.out);
	// The && order spares every other pair of kinds apart()'s walk through sysfs.
	e.apart = e.in.type == kind::regular && e.out.type == kind::regular &&
	          apart(0, e.in.st, 1, e.out.st);
	return e;
}

bool moved(const struct stat &a, const struct stat &b)
{
	// The nanoseconds catch a rewrite of equal length within the same second.
	return a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec ||
	       a.st_mtim.tv_nsec != b.st_mtim.tv_nsec;
}

bool shrank(const end &in, int fd, std::size_t n)
{
	struct stat now;
	// From offset 100 in a file of 1000 bytes, n = 900 reaches the end shown, so false; n = 400
	// stops at 500, and moved() decides.
	return in.type == kind::regular && in.offset >= 0 &&
	       in.offset + static_cast<off_t>(n) < in.st.st_size &&
	       fstat(fd, &now) == 0 && moved(in.st, now);
}
