// Failing surroundings: too little memory, a reader that goes away, input
// that arrives in pieces.
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// An echo input whose first byte is known.
std::string pattern(std::size_t n)
{
	std::string s = bytes(n, 12345);
	s[0] = 'a';
	return s;
}

const std::string nomem = "linkecho: input too large for memory\n";

// The sanitizers' run-time needs more address space than the limit allows.
#ifdef LINKECHO_SANITIZED
#define NEED_PLAIN_BUILD() GTEST_SKIP() << "not under the sanitizers"
#else
#define NEED_PLAIN_BUILD() (void)0
#endif

TEST(memory, pipe_input_past_the_limit)
{
	NEED_PLAIN_BUILD();
	setup s;
	s.aslimit = 64L << 20;
	result r = run(pattern(128 << 20), s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, nomem);
}

TEST(memory, file_input_past_the_limit)
{
	NEED_PLAIN_BUILD();
	setup s;
	s.aslimit = 64L << 20;
	result r = runfile(pattern(96 << 20), 0, s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, nomem);
}

// The fixed answer needs none of the input kept, however large it is.
TEST(memory, fixed_answer_past_the_limit)
{
	NEED_PLAIN_BUILD();
	std::string in = pattern(80 << 20);
	in[0] = 'T';
	setup s;
	s.aslimit = 64L << 20;
	for (bool file : {false, true}) {
		result r = file ? runfile(in, 0, s) : run(in, s);
		EXPECT_EQ(r.status, 0) << file;
		EXPECT_EQ(r.err, "") << file;
		EXPECT_EQ(r.out, fixed) << file;
	}
}

TEST(memory, input_within_the_limit)
{
	NEED_PLAIN_BUILD();
	setup s;
	s.aslimit = 64L << 20;
	// 40 MiB fits, though doubling the store past 32 MiB would not.
	std::string in = pattern(40 << 20);
	result r = run(in, s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in + "\n");
}

// Like `linkecho | head -c 1` on a large answer.
result headone(bool ignpipe)
{
	setup s;
	s.ignpipe = ignpipe;
	child c = start(s);
	putall(c.in, pattern(64 << 20));
	close(c.in);
	char b;
	EXPECT_EQ(read(c.out, &b, 1), 1);
	EXPECT_EQ(b, 'a');
	close(c.out);
	result r;
	r.err = readall(c.err);
	reap(c, r);
	return r;
}

TEST(reader_gone, killed_by_sigpipe)
{
	result r = headone(false);
	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
}

TEST(reader_gone, write_error_when_sigpipe_ignored)
{
	result r = headone(true);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, std::string("linkecho: write error: ") +
	                         std::strerror(EPIPE) + "\n");
}

result pieces(const std::string &in, const std::size_t *cuts, int pause)
{
	child c = start();
	std::size_t at = 0;
	for (int i = 0; at < in.size(); i++) {
		std::size_t n = cuts ? cuts[i % 5] : 1;
		n = std::min(n, in.size() - at);
		putall(c.in, std::string_view(in).substr(at, n));
		at += n;
		if (pause)
			usleep(pause);
	}
	close(c.in);
	result r = collect(c);
	return r;
}

TEST(pieces, thousand_single_bytes)
{
	std::string in = pattern(1000);
	result r = pieces(in, nullptr, 100);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in + "\n");
}

TEST(pieces, blocks_at_odd_sizes)
{
	static const std::size_t cuts[] = {65537, 3, 131071, 1, 999983};
	std::string in = pattern(3 << 20);
	in.back() = '\n';
	result r = pieces(in, cuts, 2000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in);
}

TEST(pieces, fixed_answer_from_a_lone_first_byte)
{
	std::string in = "T" + pattern(200000);
	static const std::size_t cuts[] = {1, 7, 65536, 13, 4096};
	result r = pieces(in, cuts, 1000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out,
	          "Tova e link kum nai noviq\n"
	          "Quilbo browser:\n"
	          "<a "
	          "href=\"http://www.example.com\">http://www.example.com</a>\n"
	          "a tova ne e: ftp://ftp.example.com/quilbo.comma\n");
}

} // namespace
