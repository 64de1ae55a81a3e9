// The input's own file, or one that may share its storage, as the output:
// the answer is what reading everything first, then writing, gives.
#include "run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What writing answer at offset at of file makes of it.
std::string written(std::string file, const std::string &answer, std::size_t at)
{
	if (file.size() < at + answer.size())
		file.resize(at + answer.size());
	return file.replace(at, answer.size(), answer);
}

// What reading a file whole from offset in, then writing the answer at
// offset out, or at its end, makes of it.
std::string inplace(const std::string &file, std::size_t in, std::size_t out,
                    bool append)
{
	return written(file, answerto(file.substr(in)),
	               append ? file.size() : out);
}

// Standard output the input's own file, through the same name or a hard
// link, at offsets before, at and after the input's, or appending: the
// answer is what reading everything first, then writing, gives.  An output
// ahead of the input would read back its own bytes if the two were copied
// as they go.
TEST(samefile, as_if_read_whole_first)
{
	std::string body = echoed((3 << 20) + 7, 14) + "x";
	struct {
		const char *name;
		std::size_t in, out;
		bool append, link;
	} cases[] = {
	        {"both_at_start", 0, 0, false, false},
	        {"output_before_input", 3 * 4096 + 5, 100, false, false},
	        {"output_at_input", 2 << 20, 2 << 20, false, false},
	        {"output_after_input", 100, (1 << 20) + 3, false, false},
	        {"append", 100, 0, true, false},
	        {"hard_link", 0, 12345, false, true},
	        {"hard_link_fixed_answer", 5, 0, false, true},
	};
	for (auto &k : cases) {
		std::string file = body;
		if (std::string_view(k.name).find("fixed") !=
		    std::string_view::npos)
			file[k.in] = 'T';
		scratch name = namedfile(file);
		scratch other(name.name + "-link");
		if (k.link) {
			ASSERT_EQ(link(name.c_str(), other.c_str()), 0);
		}
		setup s;
		s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
		s.out = open(k.link ? other.c_str() : name.c_str(),
		             O_WRONLY | O_CLOEXEC | (k.append ? O_APPEND : 0));
		lseek(s.in, static_cast<off_t>(k.in), SEEK_SET);
		lseek(s.out, static_cast<off_t>(k.out), SEEK_SET);
		result r = run("", s);
		off_t inat = lseek(s.in, 0, SEEK_CUR);
		close(s.in);
		close(s.out);
		std::string after = slurp(name);
		EXPECT_EQ(r.status, 0) << k.name;
		EXPECT_EQ(r.err, "") << k.name;
		EXPECT_TRUE(after == inplace(file, k.in, k.out, k.append))
		        << k.name << ": " << after.size() << " bytes";
		EXPECT_EQ(inat, static_cast<off_t>(file.size())) << k.name;
	}
}

// Where in its file system's device the file name's data begins, and a
// half a MiB more: an offset ahead of its blocks, past the readahead of
// its first reads.  0 where that is not told.
std::size_t ahead(const std::string &name)
{
	int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	int block = 0;
	struct stat st;
	bool ok = fd >= 0 && fstat(fd, &st) == 0 &&
	          ioctl(fd, FIBMAP, &block) == 0;
	close(fd);
	return ok ? static_cast<std::size_t>(block) * st.st_blksize +
	                       (512 << 10)
	          : 0;
}

// Files whose storage is shared under other inode numbers, or may be:
// overlayfs's merged path beside its layers (after a copy-up, or with
// xino on layers on two file systems) and a file inside a loop-mounted
// image beside the image.  Each answer is what reading the input whole,
// then writing, gives.  Two files apart on one overlay, or inside one
// image, keep the kernel's copy: in memory far smaller than the file.
// Within one overlay, a hard link copied up (with index off or on) and a
// file copied up by metadata only are answered exactly too.  Root only, in
// a mount namespace of its own.
TEST(samefile, storage_shared_under_other_inode_numbers)
{
	if (std::string why = ownmounts(); !why.empty())
		GTEST_SKIP() << why;
	const std::string body = echoed((1 << 20) + 11, 15) + "x";
	const std::string large = echoed(96 << 20, 16) + "x";
	struct storagecase {
		const char *name;
		const char *options; // the overlay's own, or nullptr: an image
		bool twofs;          // the overlay's layers on two file systems
		const char *in, *out;
		std::size_t at; // the output's offset
		bool copyup;    // in copied up through merged/ first
		bool link;      // lower/g a hard link to lower/f
		bool kept;      // must take the kernel's copy
	} cases[] = {
	        {"merged_into_upper", "", false, "merged/f", "upper/f", 4096,
	         true, false, false},
	        {"upper_into_merged", "", false, "upper/f", "merged/f", 4096,
	         true, false, false},
	        {"merged_into_lower", "", false, "merged/f", "lower/f", 1000,
	         false, false, false},
	        {"xino_merged_into_lower", "xino=on", true, "merged/f",
	         "lower/f", 1000, false, false, false},
	        {"image_file_into_the_image", nullptr, false, "m/f", "img", 0,
	         false, false, false},
	        {"hard_link_copied_up", "index=off", false, "merged/f",
	         "merged/g", 4096, false, true, false},
	        {"hard_link_copied_up_indexed", "index=on", false, "merged/f",
	         "merged/g", 4096, false, true, false},
	        {"metadata_copied_up", "metacopy=on", false, "merged/f",
	         "merged/g", 4096, true, true, false},
	        {"apart_on_one_overlay", "", false, "merged/f", "merged/n", 0,
	         false, false, true},
	        {"apart_in_one_image", nullptr, false, "m/f", "m/n", 0, false,
	         false, true},
	};
	for (const storagecase &k : cases) {
		SCOPED_TRACE(k.name);
		scratch top = scratchdir();
		const std::string &t = top;
		auto at = [&](const std::string &p) { return t + "/" + p; };
		const std::string &data = k.kept ? large : body;
		std::size_t at_ = k.at;
		std::string why;
		bool made = mount("tmpfs", top.c_str(), "tmpfs", 0,
		                  "size=512m") == 0;
		if (made && k.options) {
			for (const char *d : {"lower", "up", "merged"})
				mkdir(at(d).c_str(), 0700);
			made = !k.twofs || mount("tmpfs", at("up").c_str(),
			                         "tmpfs", 0, "size=256m") == 0;
			mkdir(at("up/upper").c_str(), 0700);
			mkdir(at("up/work").c_str(), 0700);
			made = made && writefile(at("lower/f"), data) &&
			       (!k.link || link(at("lower/f").c_str(),
			                        at("lower/g").c_str()) == 0);
			std::string opts = "lowerdir=" + at("lower") +
			                   ",upperdir=" + at("up/upper") +
			                   ",workdir=" + at("up/work");
			if (*k.options)
				opts += std::string(",") + k.options;
			made = made && mount("overlay", at("merged").c_str(),
			                     "overlay", 0, opts.c_str()) == 0;
			if (!made)
				why = std::string("no overlayfs with ") +
				      (*k.options ? k.options : "defaults");
			if (made && k.copyup) {
				// Copied up by a change of its metadata.
				made = chmod(at("merged/f").c_str(), 0640) == 0;
			}
		} else if (made) {
			mkdir(at("m").c_str(), 0700);
			made = sh("mkfs.ext4 -q -F " + at("img") +
			          (k.kept ? " 256M" : " 32M")) &&
			       sh("mount -o loop " + at("img") + " " +
			          at("m")) &&
			       writefile(at("m/f"), data) &&
			       sh("umount " + at("m")) &&
			       // Mounted again, its page cache gone.
			       sh("mount -o loop " + at("img") + " " + at("m"));
			if (!made)
				why = "no mkfs.ext4, or no loop mount";
			// Written just ahead of the file's own blocks.
			if (made && !k.kept)
				at_ = ahead(at("m/f"));
		} else {
			why = "no tmpfs";
		}
		auto path = [&](const char *p) {
			std::string s = p;
			return at(s.rfind("upper/", 0) == 0 ? "up/" + s : s);
		};
		std::string in = path(k.in), out = path(k.out);
		std::string before = made ? slurp(out) : "";
		if (before == "(unreadable)")
			before.clear(); // made by the run
		result r;
		if (made) {
			setup s;
			s.in = open(in.c_str(), O_RDONLY | O_CLOEXEC);
			s.out = open(out.c_str(),
			             O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
			lseek(s.out, static_cast<off_t>(at_), SEEK_SET);
			// Not under a sanitizer, whose run-time needs more.
			if (k.kept && !sanitized)
				s.aslimit = 24L << 20;
			r = run("", s);
			close(s.in);
			close(s.out);
		}
		std::string after = made ? slurp(out) : "";
		std::string src = made ? slurp(path("merged/f")) : "";
		if (!made) {
			// The other rows still run, and still fail the test.
			skiprow(k.name, why);
			continue;
		}
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		std::string want = written(before, answerto(data), at_);
		EXPECT_TRUE(after == want)
		        << after.size() << " bytes, want " << want.size();
		if (k.link) {
			// The input unchanged, unless the two are one file.
			EXPECT_TRUE(src == data || src == after)
			        << src.size() << " bytes";
		}
	}
}

// Standard output a loop device over the input file: a block device, which
// may be the input by another way.  Root only.
TEST(samefile, loop_device_over_the_input)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	std::string body = echoed((2 << 20) - 1, 16) + "\n";
	scratch name = namedfile(body);
	std::string dev;
	if (FILE *p = popen(
	            ("losetup --find --show " + name.name + " 2>/dev/null")
	                    .c_str(),
	            "r")) {
		char buf[64] = "";
		if (fgets(buf, sizeof buf, p))
			dev = buf;
		pclose(p);
	}
	if (!dev.empty() && dev.back() == '\n')
		dev.pop_back();
	if (dev.empty())
		GTEST_SKIP() << "no loop device";
	// Detached however the test ends, a failed assertion or a throw.
	struct attached {
		std::string dev;
		~attached()
		{
			if (!dev.empty())
				sh("losetup -d " + dev);
		}
	} loop{dev};
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
	lseek(s.in, 512, SEEK_SET);
	result r = run("", s);
	fsync(s.out);
	close(s.in);
	close(s.out);
	EXPECT_EQ(std::system(("losetup -d " + dev).c_str()), 0);
	loop.dev.clear();
	std::string after = slurp(name);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(after == inplace(body, 512, 0, false))
	        << after.size() << " bytes";
}

// Under a small stack (24 KiB beside the environment, in which the proof
// once ended by SIGSEGV even on a disk; the store road, cat and sponge
// run in 16, where the kernel's random offset of the stack's top leaves
// a dynamically linked program too little), a file into a file on tmpfs
// and on disk, and as root one in a loop-mounted image, one in an image
// inside an image and one on a loop-mounted btrfs: the proof that the
// two are apart looks down every device beneath each file, and its
// stack must not grow with their depth.  The exact answer, status 0.
TEST(samefile, proof_under_a_small_stack)
{
	if (std::getenv("LINKECHO_RUNNER"))
		GTEST_SKIP() << "the limit would bind LINKECHO_RUNNER "
		                "instead";
	NEED_PLAIN_BUILD("its run-time needs a larger stack");
	const std::string data = echoed((1 << 20) + 3, 21) + "x";
	scratch top = scratchdir("/var/tmp");
	const std::string &t = top;
	// Loop-mounted images, the second inside the first, in a mount
	// namespace of the test's own; each image unlinked once
	// mounted.
	std::string why = ownmounts();
	const char *const images[][2] = {{"/m", "mkfs.ext4 -q -F"},
	                                 {"/m/m", "mkfs.ext4 -q -F"},
	                                 {"/b", "mkfs.btrfs -q -f"}};
	for (auto &m : images) {
		std::string dir = t + m[0], img = dir + ".img";
		if (why.empty() && (mkdir(dir.c_str(), 0700) != 0 ||
		                    !sh("truncate -s 128M " + img + " && " +
		                        m[1] + " " + img) ||
		                    !sh("mount -o loop " + img + " " + dir)))
			why = std::string("no ") + m[1] + ", or no loop mount";
		unlink(img.c_str());
	}
	const std::string shm =
	        "/dev/shm/linkecho-test-" + std::to_string(getpid());
	struct {
		const char *name;
		const char *in; // under top
		bool shm;       // the output in /dev/shm, else beside the
		                // input
		bool image;
	} cases[] = {
	        {"file_into_tmpfs", "/f", true, false},
	        {"file_into_a_file_beside_it", "/f", false, false},
	        {"image_file_into_tmpfs", "/m/f", true, true},
	        {"image_in_image_file_into_tmpfs", "/m/m/f", true, true},
	        {"btrfs_image_file_into_tmpfs", "/b/f", true, true},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		if (k.image && !why.empty()) {
			skiprow(k.name, why);
			continue;
		}
		scratch in(t + k.in), out(k.shm ? shm : in.name + "-out");
		ASSERT_TRUE(writefile(in, data));
		setup s;
		s.in = open(in.c_str(), O_RDONLY | O_CLOEXEC);
		s.out = open(out.c_str(),
		             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (s.out < 0 && k.shm) {
			close(s.in);
			skiprow(k.name, "no /dev/shm");
			continue;
		}
		s.stacklimit = 24 << 10;
		result r = run("", s);
		close(s.in);
		close(s.out);
		std::string answer = slurp(out);
		r.out = answer;
		EXPECT_EXACT(r, data, "");
	}
}

// The answer's reader writes back into the input as it reads the answer,
// on each road that reads a file: `linkecho <f | tr a b | dd of=f
// conv=notrunc`, writing twice what it reads, 1 MiB ahead of it, which
// would overtake the reads; `linkecho <f | edit 1<>f`, rewriting the file
// from its start, longer ('a' made "aa"); and `linkecho <f >g` while a
// reader of g writes what it reads into f, 8 MiB ahead, the copy held back
// by strace, a write at a time, so that the reader keeps up.  Written as
// it is read, the input is held by the lease, which a writer waits on
// until the rest is in memory or the copy is out; read whole, it is all in
// memory first.  The answer is the file as it was.
TEST(samefile, reader_of_the_output_writes_the_input)
{
	enum how { ahead, edit };
	struct {
		const char *name;
		road via;
		how h;
	} cases[] = {
	        {"stream, ahead", road::stream, ahead},
	        {"stream, edited", road::stream, edit},
	        {"read whole, ahead", road::whole_file, ahead},
	        {"kernel's copy, ahead", road::copy, ahead},
	};
	for (auto &k : cases) {
		if (k.via == road::copy && !canstrace()) {
			skiprow(k.name, "strace cannot run here");
			continue;
		}
		const std::size_t size = 16 << 20;
		std::string body(size, 'a');
		for (std::size_t i = 1; k.h == edit && i < size; i += 7)
			body[i] = 'c';
		scratch name = namedfile(body), outname = namedfile();
		setup s;
		s.in = open(name.c_str(),
		            (k.via == road::whole_file ? O_RDWR : O_RDONLY) |
		                    O_CLOEXEC);
		if (k.via == road::copy) {
			s.out = open(outname.c_str(), O_WRONLY | O_CLOEXEC);
			s.runner = traced(
			        "-e trace=copy_file_range,sendfile,write "
			        "-e inject=copy_file_range,sendfile:"
			        "error=ENOSYS "
			        "-e inject=write:delay_exit=5000");
		}
		s.alarm = 30;
		child c = start(s);
		close(s.in);
		if (s.out >= 0)
			close(s.out);
		// The answer as it comes, and the writer once 1 MiB has.
		int g = k.via == road::copy
		                ? open(outname.c_str(), O_RDONLY | O_CLOEXEC)
		                : c.out;
		std::string answer, edited;
		int f = -1;
		char buf[1 << 16];
		for (;;) {
			ssize_t n = k.via == road::copy
			                    ? pread(g, buf, sizeof buf,
			                            static_cast<off_t>(
			                                    answer.size()))
			                    : read(g, buf, sizeof buf);
			siginfo_t ended = {};
			if (n <= 0 && k.via == road::copy &&
			    waitid(P_PID, static_cast<id_t>(c.pid), &ended,
			           WEXITED | WNOHANG | WNOWAIT) == 0 &&
			    ended.si_pid == 0) {
				usleep(1000);
				continue;
			}
			if (n <= 0)
				break;
			std::string part(buf, static_cast<std::size_t>(n));
			off_t at = static_cast<off_t>(answer.size());
			answer += part;
			if (f < 0 &&
			    (answer.size() >= (1 << 20) || k.h == edit))
				f = open(name.c_str(), O_WRONLY | O_CLOEXEC);
			if (f < 0)
				continue;
			if (k.h == edit) {
				std::string more;
				for (char ch : part)
					more += ch == 'a' ? std::string("aa")
					                  : std::string(1, ch);
				EXPECT_EQ(pwrite(f, more.data(), more.size(),
				                 static_cast<off_t>(
				                         edited.size())),
				          static_cast<ssize_t>(more.size()));
				edited += more;
				continue;
			}
			std::string back(2 * part.size(), 'b');
			off_t to =
			        at + (k.via == road::copy ? 8 << 20 : 1 << 20);
			if (to < static_cast<off_t>(size)) {
				EXPECT_GT(
				        pwrite(f, back.data(), back.size(), to),
				        0);
			}
		}
		if (f >= 0)
			close(f);
		if (g != c.out)
			close(g);
		result r = collect(c);
		r.out = answer;
		EXPECT_EQ(std::count(answer.begin(), answer.end(), 'b'), 0)
		        << k.name << ": bytes fed back";
		EXPECT_EXACT(r, body, k.name);
		if (k.h == edit) {
			EXPECT_TRUE(slurp(name) == edited) << k.name;
		}
	}
}

} // namespace
