// The filter's answers and its failure roads, through real pipes.
#include "run.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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
	const char *name;
	std::string in, out;
};

std::string noT(std::string s)
{
	if (!s.empty() && s[0] == 'T')
		s[0] = 't';
	return s;
}

const std::string big = noT(bytes(10001, 1));
const std::string bigger = noT(bytes(10002, 2)) + "\n";

const answercase answers[] = {
        {"empty", "", "\n"},
        {"lone_T", "T", fixed},
        {"T_then_line", "T\n", fixed},
        {"T_then_bytes", "Tabc\r\n\x80\xff more", fixed},
        {"T_then_zero", "T\0abc"s, fixed},
        {"T_then_10001_bytes", "T" + bytes(10001, 3), fixed},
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
        {"one_MiB", noT(bytes(1 << 20, 4)) + "x",
         noT(bytes(1 << 20, 4)) + "x\n"},
};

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
	eachway(c.in, {}, [&](const result &r, const char *way) {
		EXPECT_EQ(r.status, 0) << way;
		EXPECT_EQ(r.err, "") << way;
		EXPECT_TRUE(r.out == c.out) << way << ": got " << r.out.size()
		                            << " bytes, want " << c.out.size();
		if (r.offset >= 0) {
			EXPECT_EQ(r.offset, static_cast<long long>(c.in.size()))
			        << way;
		}
	});
}

// Standard input may be a file already partly read by someone else.
TEST(file, read_from_its_offset_on)
{
	std::string in = "skipped " + bytes(3 << 20, 6) + "x";
	result r = runfile(in, 8);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(r.out == in.substr(8) + "\n");
	r = runfile("abcT", 3);
	EXPECT_EQ(r.out, fixed);
	r = runfile("abc", 3);
	EXPECT_EQ(r.out, "\n");
}

// A file large enough for threads to fault its store in while it is read,
// read whole: alone on one CPU, on two, on all, and from an
// offset that leaves the store's pages unaligned with the file's.
TEST(file, large_file_whole)
{
	std::string in = noT(bytes((21 << 20) + 4321, 9)) + "x";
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

// Past 256 MiB a pipe's store is faulted in by helpers too, on two CPUs
// and on all.  (The huge test takes them through the store's moves.)
TEST(pipe, large_input_whole)
{
	std::string in = noT(bytes((261 << 20) + 4321, 11)) + "x";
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
	std::string in = noT(bytes((3 << 20) + 5, 10)) + "x";
	char name[] = "/tmp/linkecho-test-XXXXXX";
	int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	putall(fd, in);
	close(fd);
	setup s;
	s.in = open(name, O_RDONLY);
	s.out = open(name, O_RDWR);
	unlink(name);
	result r = run("", s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	lseek(s.in, 0, SEEK_SET);
	EXPECT_TRUE(readall(s.in) == in + "\n");
	close(s.in);
	close(s.out);
}

INSTANTIATE_TEST_SUITE_P(cases, answer, testing::ValuesIn(answers),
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
		EXPECT_EQ(r.out, first[0] == 'T' ? fixed : "abc\nmore\n");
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
	std::string small = noT(bytes(60000, 7)),
	            large = noT(bytes(4 << 20, 8));
	for (const std::string &in : {small, large, "T" + large}) {
		std::string want = in[0] == 'T' ? fixed : in + "\n";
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
