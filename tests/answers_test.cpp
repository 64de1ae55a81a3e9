// The table of answers, each down every road.
#include "run.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(cases, answer, testing::ValuesIn(answers()),
                         [](const auto &i) { return i.param.name; });

} // namespace
