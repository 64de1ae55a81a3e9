// A regular file as the input: read from its offset, by two readers at
// once, whole, rewritten, appended to another, and one whose size is not
// its content.
#include "fuse.h"
#include "run.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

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
// read whole, as where no lease can be had (it is open for writing too):
// alone on one CPU, on two, on all, and from an offset that leaves the
// store's pages unaligned with the file's.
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
		result r = runfile(in, c.skip, s, O_RDWR);
		EXPECT_EXACT(r, in.substr(c.skip),
		             std::to_string(c.cpus) + " CPUs from " +
		                     std::to_string(c.skip));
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
	s.out = p[1];
	result r = runon(name, s);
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

// A file whose size is not its content: of /proc or /sys (0, or a page
// with a few bytes in it), and, as root, a FUSE file of the test's own
// that says it holds 100,000 bytes and holds 300,000, or says 300,000 and
// holds 100,000.  Into a file, a pipe and /dev/null it is read to its
// end, not copied by the size it shows, nor told as shrunk: the answer is
// its bytes, and its offset is left at their end.
TEST(file, size_not_its_content)
{
	std::string more = echoed(300000), less = echoed(100000);
	scratch longer = namedfile(more), shorter = namedfile(less);
	struct {
		const char *name;
		const std::string *backing; // a FUSE file's, else none
		long long told;
	} cases[] = {
	        {"/proc/version", nullptr, 0},
	        {"/sys/devices/system/cpu/possible", nullptr, 0},
	        {"a FUSE file that holds more", &longer.name, 100000},
	        {"a FUSE file that holds less", &shorter.name, 300000},
	};
	for (auto &k : cases) {
		std::optional<fusefile> served;
		std::string file = k.name;
		if (k.backing) {
			served.emplace(*k.backing, k.told);
			if (!served->why.empty()) {
				skiprow(k.name, served->why);
				continue;
			}
			file = served->path;
		}
		int want = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		if (want < 0) {
			skiprow(k.name, std::strerror(errno));
			continue;
		}
		std::string text = readall(want);
		close(want);
		for (const char *out : {"a file", "a pipe", "/dev/null"}) {
			std::string what = std::string(k.name) + " into " + out;
			setup s;
			s.in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
			std::string_view to = out;
			s.outfile = to == "a file";
			if (to == "/dev/null")
				s.out = open(out, O_WRONLY | O_CLOEXEC);
			result r = run("", s);
			off_t at = lseek(s.in, 0, SEEK_CUR);
			close(s.in);
			if (s.out >= 0)
				close(s.out);
			EXPECT_EQ(r.status, 0) << what;
			EXPECT_EQ(r.err, "") << what;
			EXPECT_EQ(at, static_cast<off_t>(text.size())) << what;
			if (to != "/dev/null") {
				EXPECT_TRUE(r.out == answerto(text))
				        << what << ": " << r.out.size()
				        << " bytes";
			}
		}
	}
}

} // namespace
