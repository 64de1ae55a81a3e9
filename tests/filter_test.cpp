// The filter's answers and its failure roads, through real pipes.
#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

std::string high()
{
	std::string s;
	for (int c = 0x80; c <= 0xff; c++)
		s += static_cast<char>(c);
	return s;
}

struct answercase {
	std::string name, in, out;
};

// The table, and at each of the code's edges (run.h) an echo a byte short
// of it, at it, one and two bytes past it.
std::vector<answercase> answers()
{
	const std::string big = echoed(10001, 1);
	const std::string bigger = echoed(10002, 2) + "\n";
	const std::string three = echoed((3 << 20) + 5, 13);
	std::vector<answercase> v = {
	        {"empty", "", "\n"},
	        {"lone_T", "T", fixedanswer},
	        {"T_then_line", "T\n", fixedanswer},
	        {"T_then_bytes", "Tabc\r\n\x80\xff more", fixedanswer},
	        {"T_then_zero", "T\0abc"s, fixedanswer},
	        {"T_then_10001_bytes", "T" + bytes(10001, 3), fixedanswer},
	        {"lower_t", "tabc", "tabc\n"},
	        {"space_then_T", " T\n", " T\n"},
	        {"abc", "abc", "abc\n"},
	        {"abc_line", "abc\n", "abc\n"},
	        {"two_line_feeds", "abc\n\n", "abc\n\n"},
	        {"lone_line_feed", "\n", "\n"},
	        {"carriage_return", "abc\r", "abc\r\n"},
	        {"crlf", "abc\r\n", "abc\r\n"},
	        {"high_bytes", high(), high() + "\n"},
	        {"zero_first", "\0T\n"s, "\0T\n"s},
	        {"zero_inside", "ab\0cd"s, "ab\0cd\n"s},
	        {"lone_zero", "\0"s, "\0\n"s},
	        {"exactly_10001", big, big + (big.back() == '\n' ? "" : "\n")},
	        {"10002_and_line", bigger, bigger},
	        {"three_MiB_line", three + "\n", three + "\n"},
	        {"three_MiB_cr", three + "\r", three + "\r\n"},
	};
	const char *const near[] = {"_less_one", "", "_and_one", "_and_two"};
	for (std::size_t e : edges) {
		std::string size = e < (1 << 20)
		                           ? std::to_string(e >> 10) + "KiB"
		                           : std::to_string(e >> 20) + "MiB";
		for (std::size_t i = 0; i < 4; i++) {
			std::string in = echoed(e + i - 2, 21) + "x";
			v.push_back({size + near[i], in, in + "\n"});
		}
	}
	return v;
}

void PrintTo(const answercase &c, std::ostream *os)
{
	*os << c.name;
}

class answer : public testing::TestWithParam<answercase> {};

// Each answer through a pipe and from a regular file, whose size the
// program uses; a file is read to its end whatever the answer.
TEST_P(answer, exact)
{
	const answercase &c = GetParam();
	eachroad(c.in, {}, [&](const result &r, road via) {
		EXPECT_EQ(r.status, 0) << via;
		EXPECT_EQ(r.err, "") << via;
		EXPECT_TRUE(r.out == c.out) << via << ": " << r.out.size()
		                            << " bytes, want " << c.out.size();
		if (r.offset >= 0) {
			EXPECT_EQ(r.offset, static_cast<long long>(c.in.size()))
			        << via;
		}
	});
}

// `{ linkecho >a & linkecho >b & wait; } <f`: two readers share the
// input's open file, and its offset.  Each answer is one range of the
// file, from where it found the offset to the end, on each road: every read
// is held back, so that both have looked at the offset before either has
// read.
TEST(file, two_readers_of_one_open_file)
{
	NEED_STRACE();
	std::string body = echoed(1000000);
	body.back() = '\n';
	const std::string runner =
	        traced("-e trace=read,pread64 "
	               "-e inject=read,pread64:delay_enter=100000");
	for (road via : {road::copy, road::stream, road::whole_file}) {
		bool tofile = via == road::copy;
		int in =
		        tempfile(body, via == road::stream ? O_RDONLY : O_RDWR);
		setup s;
		s.in = in;
		s.runner = runner;
		int outs[2] = {-1, -1};
		child c[2];
		for (int i = 0; i < 2; i++) {
			if (tofile)
				s.out = outs[i] = tempfile();
			c[i] = start(s);
		}
		for (int i = 0; i < 2; i++) {
			result r = collect(c[i]);
			if (tofile) {
				lseek(outs[i], 0, SEEK_SET);
				r.out = readall(outs[i]);
				close(outs[i]);
			}
			EXPECT_EQ(r.status, 0) << via;
			EXPECT_EQ(r.err, "") << via;
			bool range = r.out == "\n" ||
			             (r.out.size() <= body.size() &&
			              body.compare(body.size() - r.out.size(),
			                           r.out.size(), r.out) == 0);
			EXPECT_TRUE(range) << via << ": " << r.out.size()
			                   << " bytes, not one range of the "
			                   << body.size();
		}
		close(in);
	}
}

// Standard input may be a file already partly read by someone else.
TEST(file, read_from_its_offset_on)
{
	std::string in = "skipped " + bytes(3 << 20, 6) + "x";
	result r = runfile(in, 8);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(r.out == in.substr(8) + "\n");
	r = runfile("abcT", 3);
	EXPECT_EQ(r.out, fixedanswer);
	r = runfile("abc", 3);
	EXPECT_EQ(r.out, "\n");
}

// A file large enough for threads to fault its store in while it is read,
// read whole: alone on one CPU, on two, on all, and from an
// offset that leaves the store's pages unaligned with the file's.
TEST(file, large_file_whole)
{
	std::string in = echoed((21 << 20) + 4321, 9) + "x";
	struct {
		int cpus;
		std::size_t skip;
	} cases[] = {{0, 0}, {1, 0}, {2, 0}, {0, 12345}};
	for (auto c : cases) {
		setup s;
		s.cpus = c.cpus;
		result r = runfile(in, c.skip, s);
		EXPECT_EQ(r.status, 0) << c.cpus << " " << c.skip;
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == in.substr(c.skip) + "\n")
		        << c.cpus << " CPUs from " << c.skip << ": "
		        << r.out.size() << " bytes";
	}
}

// Past 256 MiB a pipe's store is faulted in by helpers too where more than
// two CPUs are free, and they are stopped and started again as the store
// moves at 512 MiB; on two, by the reads alone.
TEST(pipe, large_input_whole)
{
	std::string in = echoed((513 << 20) + 4321, 11) + "x";
	for (int cpus : {0, 2}) {
		setup s;
		s.cpus = cpus;
		result r = run(in, s);
		EXPECT_EQ(r.status, 0) << cpus;
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == in + "\n")
		        << cpus << " CPUs: " << r.out.size() << " bytes";
	}
}

// As the manual page shows: nothing is written before the input has
// ended, so a file opened for writing without truncation takes its own
// echo, a final line feed added.
TEST(file, rewritten_in_place)
{
	std::string in = echoed((3 << 20) + 5, 10) + "x";
	scratch name = namedfile(in);
	setup s;
	s.in = open(name.c_str(), O_RDONLY);
	s.out = open(name.c_str(), O_RDWR);
	result r = run("", s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	lseek(s.in, 0, SEEK_SET);
	EXPECT_TRUE(readall(s.in) == in + "\n");
	close(s.in);
	close(s.out);
}

INSTANTIATE_TEST_SUITE_P(cases, answer, testing::ValuesIn(answers()),
                         [](const auto &i) { return i.param.name; });

TEST(failure, full_device)
{
	for (const char *in : {"abc", "T", ""}) {
		int full = open("/dev/full", O_WRONLY);
		ASSERT_GE(full, 0);
		setup s;
		s.out = full;
		result r = run(in, s);
		close(full);
		EXPECT_EQ(r.status, 1) << in;
		EXPECT_EQ(r.err, message("write error", ENOSPC)) << in;
	}
}

TEST(failure, large_echo_to_full_device)
{
	int full = open("/dev/full", O_WRONLY);
	ASSERT_GE(full, 0);
	setup s;
	s.out = full;
	result r = run(bytes(1 << 20, 5), s);
	close(full);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, message("write error", ENOSPC));
}

TEST(failure, closed_output)
{
	for (const char *in : {"abc", "T"}) {
		setup s;
		s.closeout = true;
		result r = run(in, s);
		EXPECT_EQ(r.status, 1) << in;
		EXPECT_EQ(r.err, message("write error", EBADF)) << in;
	}
}

// The bytes read before a failed read are still answered.
TEST(failure, unreadable_input)
{
	int dir = open("/", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dir, 0);
	setup isdir, closed;
	isdir.in = dir;
	closed.closein = true;
	for (auto [s, err] : {std::pair{isdir, EISDIR}, {closed, EBADF}}) {
		result r = run("", s);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "\n");
		EXPECT_EQ(r.err, message("read error", err));
	}
	close(dir);
}

TEST(failure, read_and_write_errors_both_told)
{
	setup s;
	s.closein = true;
	s.closeout = true;
	result r = run("", s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err,
	          message("read error", EBADF) + message("write error", EBADF));
}

bool readable(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) > 0;
}

// Nothing may come out while the input is still open, whichever answer
// it is heading for.
TEST(timing, nothing_before_end_of_input)
{
	for (const char *first : {"abc\n", "Tabc\n"}) {
		child c = start();
		putall(c.in, first);
		EXPECT_FALSE(readable(c.out, 300)) << first;
		putall(c.in, "more");
		EXPECT_FALSE(readable(c.out, 100)) << first;
		close(c.in);
		result r = collect(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, first[0] == 'T' ? fixedanswer : "abc\nmore\n");
	}
}

// A non-blocking input that runs dry for a moment is not at its end.
TEST(timing, nonblocking_input_with_pauses)
{
	setup s;
	s.nonblock = true;
	child c = start(s);
	for (const char *piece : {"ab", "c\r", "d"}) {
		putall(c.in, piece);
		usleep(50000);
	}
	close(c.in);
	result r = collect(c);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "abc\rd\n");
}

// Nor a non-blocking output that is full for a while: the answer waits.
TEST(timing, nonblocking_output_read_slowly)
{
	std::string small = echoed(60000, 7), large = echoed(4 << 20, 8);
	for (const std::string &in : {small, large, "T" + large}) {
		std::string want = answerto(in);
		setup s;
		s.nonblockout = true;
		child c = start(s);
		putall(c.in, in);
		close(c.in);
		usleep(100000);
		result r = collect(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == want) << r.out.size() << " bytes";
	}
}

} // namespace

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

} // namespace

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
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
	lseek(s.in, 512, SEEK_SET);
	result r = run("", s);
	fsync(s.out);
	close(s.in);
	close(s.out);
	EXPECT_EQ(std::system(("losetup -d " + dev).c_str()), 0);
	std::string after = slurp(name);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(after == inplace(body, 512, 0, false))
	        << after.size() << " bytes";
}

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
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(answer == answerto(data))
		        << answer.size() << " bytes";
	}
}

// `linkecho <f | edit 1<>f`, the edit longer than what it reads: the
// reader writes into the input as it reads the answer, which is still
// exact, since the input was read whole first.
TEST(samefile, reader_writes_back_into_the_input)
{
	std::string body = echoed(3 << 20, 17);
	for (std::size_t i = 0; i < body.size(); i += 7)
		body[i] = 'a';
	scratch name = namedfile(body);
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	child c = start(s);
	close(s.in);
	int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
	char buf[1 << 16];
	std::string edit;
	for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) {
		std::string part;
		for (ssize_t i = 0; i < n; i++)
			part += buf[i] == 'a' ? std::string("aa")
			                      : std::string(1, buf[i]);
		putall(w, part);
		edit += part;
	}
	close(w);
	close(c.out);
	result r;
	r.err = readall(c.err);
	close(c.err);
	reap(c, r);
	std::string want;
	for (char ch : body + "\n")
		want += ch == 'a' ? std::string("aa") : std::string(1, ch);
	std::string after = slurp(name);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(after == want)
	        << after.size() << " bytes, want " << want.size();
}

// A file rewritten in place once linkecho has exited, its answer still
// in the pipe: the reader gets the bytes linkecho read, not the new
// ones.
TEST(file, rewritten_after_exit_answer_still_in_the_pipe)
{
	std::string body = echoed(512 << 10, 18) + "x";
	scratch name = namedfile(body);
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = p[1];
	result r = run("", s);
	close(s.in);
	close(p[1]);
	int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
	putall(w, std::string(body.size(), 'z'));
	EXPECT_EQ(ftruncate(w, 1000), 0);
	close(w);
	std::string answer = readall(p[0]);
	close(p[0]);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(answer == body + "\n") << answer.size() << " bytes";
}

// `linkecho <f >>log`: appending to another file, which copy_file_range
// and sendfile refuse, and read and write then take.
TEST(file, appended_to_another_file)
{
	std::string body = echoed((3 << 20) + 1, 19) + "x";
	setup s;
	s.in = tempfile(body, O_RDONLY);
	scratch name = namedfile("before\n");
	s.out = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	result r = run("", s);
	close(s.in);
	close(s.out);
	std::string after = slurp(name);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(after == "before\n" + body + "\n")
	        << after.size() << " bytes";
}

// A file of /proc or /sys, whose size is not its content (0, or a page
// with a few bytes in it), into a file and into a pipe: read as a
// stream to its end, not copied by the size it shows, nor told as
// shrunk.
TEST(file, size_not_its_content)
{
	for (const char *name :
	     {"/proc/version", "/sys/devices/system/cpu/possible"}) {
		int want = open(name, O_RDONLY | O_CLOEXEC);
		if (want < 0) {
			skiprow(name, std::strerror(errno));
			continue;
		}
		std::string text = readall(want);
		close(want);
		for (bool outfile : {true, false}) {
			setup s;
			s.in = open(name, O_RDONLY | O_CLOEXEC);
			s.outfile = outfile;
			result r = run("", s);
			close(s.in);
			EXPECT_EQ(r.status, 0) << name << " " << outfile;
			EXPECT_EQ(r.err, "") << name << " " << outfile;
			EXPECT_EQ(r.out, answerto(text))
			        << name << " " << outfile;
		}
	}
}
