// Standard input and output, each described once.
#include "ends.h"

#include "apart.h"
#include "sys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Describes fd.
end look(int fd)
{
	end e;
	e.fd = fd;
	// Where fstat fails, as on a closed descriptor, the defaults stand: kind::other, offset -1,
	// neither direct nor writable.
	if (fstat(fd, &e.st) != 0)
		return e;
	int fl = fcntl(fd, F_GETFL);
	e.direct = fl >= 0 && sys::direct(fl);
	e.writable = fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
	int type = SOCK_STREAM;
	socklen_t len = sizeof type;
	mode_t m = e.st.st_mode;
	if (S_ISREG(m)) {
		e.type = kind::regular;
		// Stays -1 where lseek fails, and shrank() then answers false.
		e.offset = lseek(fd, 0, SEEK_CUR);
	} else if (S_ISFIFO(m)) {
		e.type = kind::pipe;
		e.pipesize = sys::pipesize(fd);
	} else if (sys::nulldev(e.st)) {
		e.type = kind::null;
	} else if (S_ISBLK(m)) {
		e.type = kind::block;
	} else if (S_ISSOCK(m) &&
	           getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
		e.type = type == SOCK_STREAM ? kind::bytes : kind::records;
		// A listening socket takes no bytes at all.
		int listening = 0;
		// getsockopt wrote the length of its last answer into len, so it is set again before the
		// next call.
		len = sizeof listening;
		if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening,
		               &len) == 0 &&
		    listening)
			e.type = kind::other;
	} else if (S_ISCHR(m) && isatty(fd)) {
		e.type = kind::terminal;
	}
	return e;
}

} // namespace

ends describe()
{
	ends e;
	e.in = look(0);
	e.out = look(1);
	// The proof runs only for two regular files; any other pair leaves this false.
	e.apart = e.in.type == kind::regular && e.out.type == kind::regular &&
	          apart(0, e.in.st, 1, e.out.st);
	return e;
}

bool moved(const struct stat &a, const struct stat &b)
{
	const timespec &ta = sys::mtime(a), &tb = sys::mtime(b);
	return a.st_size != b.st_size || ta.tv_sec != tb.tv_sec ||
	       ta.tv_nsec != tb.tv_nsec;
}

bool touched(const struct stat &a, const struct stat &b)
{
	const timespec &ta = sys::ctime(a), &tb = sys::ctime(b);
	return moved(a, b) || ta.tv_sec != tb.tv_sec ||
	       ta.tv_nsec != tb.tv_nsec;
}

bool shrank(const end &in, off_t reached)
{
	struct stat now;
	// With 100 bytes shown and the end found at 60, a second fstat decides; if that fails, the
	// answer is false.
	return in.type == kind::regular && in.offset >= 0 &&
	       reached < in.st.st_size && fstat(in.fd, &now) == 0 &&
	       moved(in.st, now);
}

int byteat(const end &in, off_t at)
{
	unsigned char c;
	// pread leaves the shared offset where it was, and the unsigned byte keeps 0xFF as 255,
	// distinct from -1.
	return at >= 0 && pread(in.fd, &c, 1, at) == 1 ? c : -1;
}
