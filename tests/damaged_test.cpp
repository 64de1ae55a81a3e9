// A real read error, from a damaged block of a btrfs image.
#include "run.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file whose block at 2 MiB fails its checksum, on a btrfs image whose
// data was overwritten behind the file system's back: a real read error,
// not one strace makes up, which gives short reads before it.  On every
// road that reads it (into a pipe, into a file on another file system,
// into the null device), the bytes before the damage and a line feed,
// status 1, the read error, and the input left where the failed read
// began.  Into a file of the same btrfs, a reflink, which copies without
// reading: the file as the disk holds it, status 0.  Root only.
TEST(damaged, read_error_told_on_every_road)
{
	if (std::string why = ownmounts(); !why.empty())
		GTEST_SKIP() << why;
	scratch top = scratchdir();
	std::string t = top, img = t + "/img", m = t + "/m";
	const std::size_t bad = 2 << 20;
	std::string body = echoed(4 << 20, 21);
	std::string mark = "linkecho: the block that is damaged, ";
	for (std::size_t i = 0; i < 4096; i++)
		body[bad + i] = mark[i % mark.size()];
	ASSERT_EQ(mount("tmpfs", top.c_str(), "tmpfs", 0, "size=512m"), 0);
	mkdir(m.c_str(), 0700);
	// One copy of everything, so that the damage cannot be mended.
	bool made = sh("truncate -s 256M " + img +
	               " && mkfs.btrfs -q -f -d single -m single " + img) &&
	            sh("mount -o loop " + img + " " + m) &&
	            writefile(m + "/c", body) && sh("umount " + m);
	std::string disk = made ? slurp(img) : "";
	std::size_t at = disk.find(body.substr(bad, 4096));
	made = made && at != std::string::npos &&
	       disk.find(body.substr(bad, 4096), at + 1) == std::string::npos;
	if (made) {
		int fd = open(img.c_str(), O_WRONLY | O_CLOEXEC);
		made = fd >= 0 && pwrite(fd, "damage", 6, off_t(at + 100)) == 6;
		close(fd);
		made = made && sh("mount -o loop " + img + " " + m);
	}
	if (!made)
		GTEST_SKIP() << "no mkfs.btrfs or no loop mount, or the "
		                "file's block not found once in the image";
	const std::string before = body.substr(0, bad) + "\n";
	struct {
		const char *name;
		std::string out; // "" for a pipe
		bool reflink;
	} cases[] = {
	        {"into_a_pipe", "", false},
	        {"into_another_file_system", t + "/out", false},
	        {"into_the_null_device", "/dev/null", false},
	        {"reflinked_in_the_same_file_system", m + "/out", true},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		setup s;
		s.in = open((m + "/c").c_str(), O_RDONLY | O_CLOEXEC);
		if (!k.out.empty())
			s.out = open(k.out.c_str(),
			             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
			             0600);
		result r = run("", s);
		off_t offset = lseek(s.in, 0, SEEK_CUR);
		close(s.in);
		if (s.out >= 0)
			close(s.out);
		if (k.reflink) {
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.err, "");
			// It holds the damage: a read of it tells.
			char b[4096];
			int fd = open(k.out.c_str(), O_RDONLY | O_CLOEXEC);
			EXPECT_EQ(pread(fd, b, sizeof b, off_t(bad)), -1);
			EXPECT_EQ(errno, EIO);
			close(fd);
			continue;
		}
		std::string answer = k.out.empty()          ? r.out
		                     : k.out == "/dev/null" ? before
		                                            : slurp(k.out);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, message("read error", EIO));
		EXPECT_TRUE(answer == before) << answer.size() << " bytes";
		EXPECT_EQ(offset, off_t(bad));
	}
}

} // namespace
