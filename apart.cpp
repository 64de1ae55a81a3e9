// Whether two open regular files are proved to be apart.
//
// Two files are apart where each lies on a file system that keeps one
// file under one inode number on one device, their identities differ, and
// neither file system keeps its data where the other file could reach it:
// on disks, on devices made of disks (device mapper, md), or in a loop
// device's file that is neither of the two nor behind the other's file
// system.  Two files on one overlay mount are apart too: every write
// through it goes to the writer's own file in the upper layer.  Anything
// else (network and user-space file systems, overlays seen beside their
// layers, devices whose storage cannot be seen) is not known to be apart.
#include "apart.h"

#include "sys.h"

#ifdef LINKECHO_LINUX

#include "fs.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int deepest = 8;     // devices stacked deeper are not followed
constexpr int filesmax = 8;    // files behind one file system, at most
constexpr int waitingmax = 64; // devices waiting to be looked into, at most

// The files that hold the devices a file system lies on.
struct behind {
	dev_t dev[filesmax];
	ino_t ino[filesmax];
	int n = 0;
};

// A walk down the devices beneath a file system: those it has still to
// look into, each with how many devices lie between it and the file system,
// and room for what it reads of each.
struct walk {
	dev_t dev[waitingmax];
	int depth[waitingmax];
	int n;
	char target[PATH_MAX];           // a sysfs link's
	char file[PATH_MAX];             // the file of a loop device
	char node[NAME_MAX + 6];         // a loop device's, in /dev
	loop_info64 loop;                // a loop device's own word
	btrfs_ioctl_fs_info_args fsinfo; // a btrfs's devices
};

bool holds(const behind &b, dev_t dev, ino_t ino)
{
	for (int i = 0; i < b.n; i++)
		if (b.dev[i] == dev && b.ino[i] == ino)
			return true;
	return false;
}

// The first line of the sysfs file name under the directory dir, in text
// (n bytes at most, its null byte included).
bool sysline(int dir, const char *name, char *text, std::size_t n)
{
	// Without blocking: a FIFO in its place (a chroot's own /sys) would
	// hang the open.
	int fd =
	        openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	ssize_t r = fd >= 0 ? read(fd, text, n - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (r < 0)
		return false;
	text[r] = '\0';
	text[std::strcspn(text, "\n")] = '\0';
	return true;
}

// The device number in the sysfs directory dir's "dev" file ("8:1").
bool devnum(int dir, dev_t &dev)
{
	char text[32], *stop;
	if (!sysline(dir, "dev", text, sizeof text))
		return false;
	unsigned long maj = std::strtoul(text, &stop, 10);
	if (stop == text || *stop != ':')
		return false;
	unsigned long min = std::strtoul(stop + 1, &stop, 10);
	dev = makedev(maj, min);
	return *stop == '\0';
}

// Writes n at at, in base (10 or 16), width digits at least, and a null
// byte; returns where that byte is.  Paths are made with this and stpcpy:
// snprintf would take more stack than the rest of the proof.
char *appendnum(char *at, unsigned long n, unsigned base, int width)
{
	char digits[24];
	int i = 0;
	do
		digits[i++] = "0123456789abcdef"[n % base];
	while ((n /= base) > 0 || i < width);
	while (i > 0)
		*at++ = digits[--i];
	*at = '\0';
	return at;
}

// Whether the sysfs path is a virtual device's, one under
// /sys/devices/virtual (strstr would take more stack).
bool isvirtual(const char *path)
{
	constexpr char dir[] = "/devices/virtual/";
	for (; (path = std::strchr(path, '/')); path++)
		if (std::strncmp(path, dir, sizeof dir - 1) == 0)
			return true;
	return false;
}

// Puts dev, depth devices down, into w for it to look into.
bool pushdev(walk &w, dev_t dev, int depth)
{
	if (depth > deepest || w.n == waitingmax)
		return false;
	w.dev[w.n] = dev;
	w.depth[w.n++] = depth;
	return true;
}

// Puts every device listed in the sysfs directory dir (n of them where n is
// not 0; at least one) into w, depth devices down.  Closes dir.
bool pushlisted(int dir, unsigned long n, walk &w, int depth)
{
	DIR *d = dir >= 0 ? fdopendir(dir) : nullptr;
	if (!d) {
		if (dir >= 0)
			close(dir);
		return false;
	}
	unsigned long found = 0;
	bool ok = true;
	while (dirent *e = ok ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		int at = openat(dirfd(d), e->d_name,
		                O_PATH | O_DIRECTORY | O_CLOEXEC);
		dev_t dev;
		ok = at >= 0 && devnum(at, dev) && pushdev(w, dev, depth);
		if (at >= 0)
			close(at);
		found++;
	}
	closedir(d);
	return ok && found > 0 && (n == 0 || found == n);
}

// Puts every device of the btrfs that fd is on, as sysfs lists them, into
// w, depth devices down.
bool btrfsdevs(int fd, walk &w, int depth)
{
	w.fsinfo = {};
	if (ioctl(fd, BTRFS_IOC_FS_INFO, &w.fsinfo) != 0)
		return false;
	char dir[64];
	char *at = stpcpy(dir, "/sys/fs/btrfs/");
	for (int i = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			*at++ = '-';
		at = appendnum(at, w.fsinfo.fsid[i], 16, 2);
	}
	stpcpy(at, "/devices");
	return pushlisted(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC),
	                  w.fsinfo.num_devices, w, depth);
}

// Whether fd's data lies on the device its st_dev names: an XFS realtime
// file's does not.
bool onstdev(int fd, std::uint32_t type)
{
	fsxattr x;
	return type != fs::xfs || (ioctl(fd, FS_IOC_FSGETXATTR, &x) == 0 &&
	                           !(x.fsx_xflags & FS_XFLAG_REALTIME));
}

// Whether the file system of fd (st, of kind type) keeps one file under one
// inode number, and its data in memory or on devices, which go into w,
// depth devices down.
bool fsdevices(int fd, const struct stat &st, std::uint32_t type, walk &w,
               int depth)
{
	switch (type) {
	case fs::tmpfs:
		return true; // memory
	case fs::ext:
	case fs::xfs:
		return onstdev(fd, type) && pushdev(w, st.st_dev, depth);
	case fs::btrfs:
		return btrfsdevs(fd, w, depth + 1); // as an md's, one down
	}
	return false;
}

// A loop device, sys its sysfs directory and name its name in /dev: the
// file it reads, named by sysfs and proved to be that file by the device's
// own word, goes into b, and that file's devices into w, depth devices
// down.
bool loop(dev_t dev, int sys, const char *name, walk &w, behind &b, int depth)
{
	if (!sysline(sys, "loop/backing_file", w.file, sizeof w.file) ||
	    b.n == filesmax || std::strlen(name) > NAME_MAX)
		return false;
	stpcpy(stpcpy(w.node, "/dev/"), name);
	int d = open(w.node, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat ds, fst;
	bool ok = d >= 0 && fstat(d, &ds) == 0 && S_ISBLK(ds.st_mode) &&
	          ds.st_rdev == dev &&
	          ioctl(d, LOOP_GET_STATUS64, &w.loop) == 0;
	if (d >= 0)
		close(d);
	if (!ok)
		return false;
	// The kernel's own encoding of a device number.
	auto old = static_cast<unsigned long>(w.loop.lo_device);
	dev_t at = makedev((old >> 8) & 0xfff,
	                   (old & 0xff) | ((old >> 12) & 0xfff00));
	int file = open(w.file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	ok = file >= 0 && fstat(file, &fst) == 0 && S_ISREG(fst.st_mode) &&
	     fst.st_dev == at && fst.st_ino == w.loop.lo_inode;
	if (ok) {
		b.dev[b.n] = fst.st_dev;
		b.ino[b.n++] = fst.st_ino;
		ok = fsdevices(file, fst, fs::type(file), w, depth);
	}
	if (file >= 0)
		close(file);
	return ok;
}

// Whether the block device dev, depth devices down, keeps its data on
// hardware, or on devices or in a file that w and b are then given to
// look into.
bool lookinto(dev_t dev, int depth, walk &w, behind &b)
{
	char sys[64];
	char *at = appendnum(stpcpy(sys, "/sys/dev/block/"), major(dev), 10, 1);
	*at++ = ':';
	appendnum(at, minor(dev), 10, 1);
	ssize_t n = readlink(sys, w.target, sizeof w.target - 1);
	if (n < 0)
		return false;
	w.target[n] = '\0';
	// A device of its own (a disk, or a partition of one).
	if (!isvirtual(w.target))
		return true;
	const char *slash = std::strrchr(w.target, '/');
	int dir = open(sys, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return false;
	bool ok;
	if (faccessat(dir, "loop", F_OK, 0) == 0)
		ok = loop(dev, dir, slash ? slash + 1 : w.target, w, b,
		          depth + 1);
	else // made of others, or of what cannot be seen (nbd, zram, ublk)
		ok = pushlisted(openat(dir, "slaves",
		                       O_RDONLY | O_DIRECTORY | O_CLOEXEC),
		                0, w, depth + 1);
	close(dir);
	return ok;
}

// Whether the file system of fd (st, of kind type) keeps one file under one
// inode number, and its data where it can be seen: in memory, on
// hardware, on devices made of it, or in a file on a file system that
// does (which goes into b).  One device at a time, in constant memory, w.
bool storageseen(int fd, const struct stat &st, std::uint32_t type, behind &b,
                 walk &w)
{
	w.n = 0;
	bool ok = fsdevices(fd, st, type, w, 0);
	while (ok && w.n > 0) {
		w.n--;
		ok = lookinto(w.dev[w.n], w.depth[w.n], w, b);
	}
	return ok;
}

} // namespace

bool apart(int a, const struct stat &sa, int b, const struct stat &sb)
{
	if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
		return false;
	std::uint32_t ta = fs::type(a), tb = fs::type(b);
	if (ta == fs::overlay && tb == fs::overlay)
		return sa.st_dev == sb.st_dev;
	// One file system keeps its files apart itself, and its devices are
	// looked into once.
	bool one = sa.st_dev == sb.st_dev;
	behind ba, bb;
	// The walk's memory off the stack, which may be a few pages (ulimit
	// -s); where it cannot be had, nothing is proved.
	auto *w = static_cast<walk *>(std::calloc(1, sizeof(walk)));
	bool seen = w && storageseen(a, sa, ta, ba, *w) &&
	            (one ? onstdev(b, tb) : storageseen(b, sb, tb, bb, *w));
	std::free(w);
	if (!seen)
		return false;
	if (one)
		bb = ba;
	// Neither file holds the other's file system, and no file holds both
	// of two.
	if (holds(ba, sb.st_dev, sb.st_ino) || holds(bb, sa.st_dev, sa.st_ino))
		return false;
	for (int i = 0; i < ba.n && !one; i++)
		if (holds(bb, ba.dev[i], ba.ino[i]))
			return false;
	return true;
}

#else

bool apart(int, const struct stat &, int, const struct stat &)
{
	return false;
}

#endif
