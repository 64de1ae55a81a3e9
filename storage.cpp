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
#include "storage.h"

#include "sys.h"

#ifdef LINKECHO_LINUX

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t ext = 0xEF53; // ext2, ext3 and ext4
constexpr std::uint32_t xfs = 0x58465342;
constexpr std::uint32_t btrfs = 0x9123683E;
constexpr std::uint32_t tmpfs = 0x01021994;
constexpr std::uint32_t overlay = 0x794C7630;
constexpr int deepest = 8;  // devices stacked deeper are not followed
constexpr int filesmax = 8; // files behind one file system, at most

// The files that hold the devices a file system lies on.
struct behind {
	dev_t dev[filesmax];
	ino_t ino[filesmax];
	int n = 0;
};

bool holds(const behind &b, dev_t dev, ino_t ino)
{
	for (int i = 0; i < b.n; i++)
		if (b.dev[i] == dev && b.ino[i] == ino)
			return true;
	return false;
}

std::uint32_t fstype(int fd)
{
	struct statfs fs;
	return fstatfs(fd, &fs) == 0 ? static_cast<std::uint32_t>(fs.f_type)
	                             : 0;
}

bool onfs(int fd, const struct stat &st, std::uint32_t type, behind &b,
          int depth);

// The device number in the sysfs file path ("8:1").
bool devnum(const char *path, dev_t &dev)
{
	FILE *f = std::fopen(path, "re");
	unsigned maj, min;
	bool ok = f && std::fscanf(f, "%u:%u", &maj, &min) == 2;
	if (f)
		std::fclose(f);
	dev = ok ? makedev(maj, min) : 0;
	return ok;
}

// A loop device, sys its sysfs directory: the file it reads, named by
// sysfs and proved to be that file by the device's own word.
bool loop(dev_t dev, const char *sys, const char *name, behind &b, int depth)
{
	char path[PATH_MAX + 1], node[PATH_MAX + 8];
	std::snprintf(path, sizeof path, "%s/loop/backing_file", sys);
	FILE *f = std::fopen(path, "re");
	bool named = f && std::fgets(path, sizeof path, f);
	if (f)
		std::fclose(f);
	path[named ? std::strcspn(path, "\n") : 0] = '\0';
	std::snprintf(node, sizeof node, "/dev/%s", name);
	int d = open(node, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat ds, fs;
	loop_info64 info;
	bool ok = d >= 0 && fstat(d, &ds) == 0 && S_ISBLK(ds.st_mode) &&
	          ds.st_rdev == dev && ioctl(d, LOOP_GET_STATUS64, &info) == 0;
	if (d >= 0)
		close(d);
	if (!ok || !named || b.n == filesmax)
		return false;
	// The kernel's own encoding of a device number.
	auto old = static_cast<unsigned long>(info.lo_device);
	dev_t at = makedev((old >> 8) & 0xfff,
	                   (old & 0xff) | ((old >> 12) & 0xfff00));
	int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	ok = file >= 0 && fstat(file, &fs) == 0 && S_ISREG(fs.st_mode) &&
	     fs.st_dev == at && fs.st_ino == info.lo_inode;
	if (ok) {
		b.dev[b.n] = fs.st_dev;
		b.ino[b.n++] = fs.st_ino;
		ok = onfs(file, fs, fstype(file), b, depth + 1);
	}
	if (file >= 0)
		close(file);
	return ok;
}

// Whether every device listed in the sysfs directory dir (n of them where
// n is not 0) keeps its data where it can be seen.
bool each(const char *dir, unsigned long n, behind &b, int depth);

// Whether the block device dev keeps its data on hardware, on devices that
// do, or in a file on a file system that does (which goes into b).
bool local(dev_t dev, behind &b, int depth)
{
	if (depth > deepest)
		return false;
	char sys[64], link[PATH_MAX], path[PATH_MAX];
	std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(dev),
	              minor(dev));
	ssize_t n = readlink(sys, link, sizeof link - 1);
	if (n < 0)
		return false;
	link[n] = '\0';
	// A device of its own (a disk, or a partition of one).
	if (!std::strstr(link, "/devices/virtual/"))
		return true;
	const char *slash = std::strrchr(link, '/');
	const char *name = slash ? slash + 1 : link;
	std::snprintf(path, sizeof path, "%s/loop", sys);
	if (access(path, F_OK) == 0)
		return loop(dev, sys, name, b, depth);
	// Made of others, or of what cannot be seen (nbd, zram, ublk).
	std::snprintf(path, sizeof path, "%s/slaves", sys);
	return each(path, 0, b, depth + 1);
}

bool each(const char *dir, unsigned long n, behind &b, int depth)
{
	DIR *d = opendir(dir);
	if (!d)
		return false;
	unsigned long found = 0;
	bool ok = true;
	char path[PATH_MAX];
	while (dirent *e = ok ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		dev_t dev;
		std::snprintf(path, sizeof path, "%s/%s/dev", dir, e->d_name);
		ok = devnum(path, dev) && local(dev, b, depth);
		found++;
	}
	closedir(d);
	return ok && found > 0 && (n == 0 || found == n);
}

// Every device of the btrfs that fd is on, as sysfs lists them.
bool btrfsdevs(int fd, behind &b, int depth)
{
	btrfs_ioctl_fs_info_args info = {};
	if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
		return false;
	char dir[96];
	int at = std::snprintf(dir, sizeof dir, "/sys/fs/btrfs/");
	for (int i = 0; i < 16; i++)
		at += std::snprintf(dir + at, sizeof dir - at, "%s%02x",
		                    i == 4 || i == 6 || i == 8 || i == 10 ? "-"
		                                                          : "",
		                    info.fsid[i]);
	std::snprintf(dir + at, sizeof dir - at, "/devices");
	return each(dir, info.num_devices, b, depth + 1);
}

// Whether fd's data lies on the devices its file system is mounted from:
// an XFS realtime file's lies on one st_dev does not name.
bool ondevices(int fd, std::uint32_t type)
{
	fsxattr x;
	return type != xfs || (ioctl(fd, FS_IOC_FSGETXATTR, &x) == 0 &&
	                       !(x.fsx_xflags & FS_XFLAG_REALTIME));
}

// Whether the file system of fd (st, of kind type) keeps one file under one
// inode number, and its data where it can be seen.
bool onfs(int fd, const struct stat &st, std::uint32_t type, behind &b,
          int depth)
{
	switch (type) {
	case tmpfs:
		return true; // memory
	case ext:
	case xfs:
		return ondevices(fd, type) && local(st.st_dev, b, depth);
	case btrfs:
		return btrfsdevs(fd, b, depth);
	}
	return false;
}

} // namespace

bool apart(int a, const struct stat &sa, int b, const struct stat &sb)
{
	if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
		return false;
	std::uint32_t ta = fstype(a), tb = fstype(b);
	if (ta == overlay && tb == overlay)
		return sa.st_dev == sb.st_dev;
	// One file system keeps its files apart itself, and its devices are
	// looked into once.
	bool one = sa.st_dev == sb.st_dev;
	behind ba, bb;
	if (!onfs(a, sa, ta, ba, 0) ||
	    !(one ? ondevices(b, tb) : onfs(b, sb, tb, bb, 0)))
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
