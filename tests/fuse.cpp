#include "fuse.h"

#include "run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The nodes: the root folder, and the file in it.
constexpr std::uint64_t rootnode = FUSE_ROOT_ID, filenode = 2;
// The most a write may carry, told at FUSE_INIT; a read of /dev/fuse must
// offer room for it and its headers.
constexpr std::uint32_t maxwrite = 1 << 17;

// Answers request h: with error where it is not 0, else with the n bytes
// at out.  Where the kernel refuses the answer (a fault of ours), says so
// and answers EIO instead, so that no caller waits for ever; ENOENT is no
// fault: the request was interrupted, or the connection ended.
void answer(int dev, const fuse_in_header &h, int error,
            const void *out = nullptr, std::size_t n = 0)
{
	if (error)
		n = 0;
	fuse_out_header o = {};
	o.len = static_cast<std::uint32_t>(sizeof o + n);
	o.error = -error;
	o.unique = h.unique;
	iovec v[2] = {{&o, sizeof o}, {const_cast<void *>(out), n}};
	ssize_t w = writev(dev, v, 2);
	if (w == static_cast<ssize_t>(o.len) || (w < 0 && errno == ENOENT))
		return;
	std::fprintf(stderr, "fusefile: answer to opcode %u: %s\n", h.opcode,
	             w < 0 ? std::strerror(errno) : "written short");
	if (error != EIO)
		answer(dev, h, EIO);
}

// The attributes of node, the file's three times the backing file's
// modification time and (where size is -1) its size the backing file's;
// 0 or an errno.
int attrof(std::uint64_t node, int back, long long size, fuse_attr &a)
{
	a = {};
	a.ino = node;
	a.blksize = 4096;
	if (node == rootnode) {
		a.mode = S_IFDIR | 0755;
		a.nlink = 2;
		return 0;
	}
	struct stat st;
	if (node != filenode)
		return ENOENT;
	if (fstat(back, &st) != 0)
		return errno;
	a.size = static_cast<std::uint64_t>(size < 0 ? st.st_size : size);
	a.blocks = (a.size + 511) / 512;
	a.atime = a.mtime = a.ctime = st.st_mtim.tv_sec;
	a.atimensec = a.mtimensec = a.ctimensec =
	        static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
	a.mode = S_IFREG | 0644;
	a.nlink = 1;
	return 0;
}

// The folder's entries from the offset'th on, as many as fit in size
// bytes, each telling the offset of the next.
std::string listing(std::uint64_t offset, std::uint32_t size)
{
	static const struct {
		std::uint64_t ino;
		const char *name;
		std::uint32_t type;
	} all[] = {{rootnode, ".", DT_DIR},
	           {rootnode, "..", DT_DIR},
	           {filenode, "f", DT_REG}};
	std::string out;
	for (std::uint64_t i = offset; i < std::size(all); i++) {
		fuse_dirent d = {};
		d.ino = all[i].ino;
		d.off = i + 1;
		d.namelen =
		        static_cast<std::uint32_t>(std::strlen(all[i].name));
		d.type = all[i].type;
		std::string e(FUSE_DIRENT_SIZE(&d), '\0');
		if (out.size() + e.size() > size)
			break;
		std::memcpy(e.data(), &d, FUSE_NAME_OFFSET);
		std::memcpy(e.data() + FUSE_NAME_OFFSET, all[i].name,
		            d.namelen);
		out += e;
	}
	return out;
}

// Serves requests from dev until the connection ends (unmounted: ENODEV)
// or stop is hung up.  It touches nothing but dev and the backing file,
// never a path, so nothing it does waits on the mount it serves.
void serve(int dev, int back, long long size, int stop)
{
	std::vector<char> buf(maxwrite + 4096), data;
	for (;;) {
		pollfd p[2] = {{dev, POLLIN, 0}, {stop, POLLIN, 0}};
		if (poll(p, 2, -1) < 0 && errno != EINTR)
			return;
		if (p[1].revents)
			return;
		if (!p[0].revents)
			continue;
		ssize_t n = read(dev, buf.data(), buf.size());
		if (n < 0 &&
		    (errno == EINTR || errno == EAGAIN || errno == ENOENT))
			continue;
		if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
			return;
		fuse_in_header h;
		std::memcpy(&h, buf.data(), sizeof h);
		const char *in = buf.data() + sizeof h;
		std::size_t inlen = static_cast<std::size_t>(n) - sizeof h;
		fuse_read_in r = {};
		std::memcpy(&r, in, std::min(inlen, sizeof r));
		switch (h.opcode) {
		case FUSE_INIT: {
			// Its major, our minor or its if older; no flags asked.
			fuse_init_in i = {};
			std::memcpy(&i, in, std::min(inlen, sizeof i));
			fuse_init_out o = {};
			o.major = FUSE_KERNEL_VERSION;
			o.minor = std::min<std::uint32_t>(
			        i.minor, FUSE_KERNEL_MINOR_VERSION);
			o.max_readahead = i.max_readahead;
			o.max_background = 16;
			o.congestion_threshold = 12;
			o.max_write = maxwrite;
			o.time_gran = 1;
			answer(dev, h,
			       i.major == FUSE_KERNEL_VERSION ? 0 : EPROTO, &o,
			       sizeof o);
			break;
		}
		case FUSE_LOOKUP: {
			// Valid for no time, as all attributes: asked again.
			fuse_entry_out e = {};
			e.nodeid = filenode;
			bool f = h.nodeid == rootnode &&
			         std::string(in, strnlen(in, inlen)) == "f";
			int err = f ? attrof(filenode, back, size, e.attr)
			            : ENOENT;
			answer(dev, h, err, &e, sizeof e);
			break;
		}
		case FUSE_GETATTR: {
			fuse_attr_out a = {};
			int err = attrof(h.nodeid, back, size, a.attr);
			answer(dev, h, err, &a, sizeof a);
			break;
		}
		case FUSE_OPEN:
		case FUSE_OPENDIR: {
			fuse_open_out o = {};
			o.open_flags =
			        h.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
			answer(dev, h, 0, &o, sizeof o);
			break;
		}
		case FUSE_READ: {
			// Whatever size is told: the bytes may run past it.
			data.resize(r.size);
			ssize_t got = pread(back, data.data(), r.size,
			                    static_cast<off_t>(r.offset));
			int err = got < 0 ? errno : 0;
			answer(dev, h, err, data.data(),
			       got < 0 ? 0 : static_cast<std::size_t>(got));
			break;
		}
		case FUSE_READDIR: {
			std::string l = listing(r.offset, r.size);
			answer(dev, h, 0, l.data(), l.size());
			break;
		}
		case FUSE_STATFS: {
			fuse_statfs_out s = {};
			s.st.bsize = s.st.frsize = 4096;
			s.st.namelen = 255;
			answer(dev, h, 0, &s, sizeof s);
			break;
		}
		case FUSE_FLUSH:
		case FUSE_RELEASE:
		case FUSE_RELEASEDIR:
		case FUSE_DESTROY:
			answer(dev, h, 0);
			break;
		case FUSE_FORGET:
		case FUSE_BATCH_FORGET:
		case FUSE_INTERRUPT:
			break; // no answer awaited
		case FUSE_WRITE:
		case FUSE_SETATTR:
			answer(dev, h, EROFS);
			break;
		default:
			// Extended attributes, locks and the rest: the kernel
			// takes ENOSYS as none, or asks no more.
			answer(dev, h, ENOSYS);
		}
	}
}

} // namespace

fusefile::fusefile(const std::string &backing, long long size)
{
	// One namespace for the process: one made for each would keep a
	// copy of every mount made before it, still served.
	static const std::string own = ownmounts();
	why = own;
	if (!why.empty())
		return;
	back = open(backing.c_str(), O_RDONLY | O_CLOEXEC);
	if (back < 0) {
		why = backing + ": " + std::strerror(errno);
		return;
	}
	dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (dev < 0) {
		why = std::string("no /dev/fuse: ") + std::strerror(errno);
		return;
	}
	char d[] = "/tmp/linkecho-fuse-XXXXXX";
	if (!mkdtemp(d)) {
		why = std::string("no folder in /tmp: ") + std::strerror(errno);
		return;
	}
	dir = d;
	std::string options =
	        "fd=" + std::to_string(dev) +
	        ",rootmode=40000,user_id=0,group_id=0,allow_other";
	if (mount("linkecho-test", d, "fuse", MS_NOSUID | MS_NODEV,
	          options.c_str()) != 0) {
		why = std::string("FUSE mount refused: ") +
		      std::strerror(errno);
		return;
	}
	if (pipe2(stop, O_CLOEXEC) != 0) {
		why = std::string("no pipe: ") + std::strerror(errno);
		return;
	}
	// Started once mounted: before, /dev/fuse refuses a read (EPERM).
	server = std::thread(serve, dev, back, size, stop[0]);
	path = dir + "/f";
}

fusefile::~fusefile()
{
	// Detached while still served: the kernel may ask its last questions
	// as it lets go.  Where the mount was never made this fails, harmless.
	if (!dir.empty())
		umount2(dir.c_str(), MNT_DETACH);
	if (stop[1] >= 0)
		close(stop[1]);
	if (server.joinable())
		server.join();
	// Only once it has left: a close while it reads would not end the
	// connection, its read holding the descriptor.
	for (int fd : {stop[0], dev, back})
		if (fd >= 0)
			close(fd);
	if (!dir.empty())
		rmdir(dir.c_str());
}
