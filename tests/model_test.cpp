// A differential test: random inputs through the program, each answer
// compared with the tests' model of the rules (answerto, run.h).
#include "run.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Bytes where the rules have edges come often: T, line feed, carriage
// return, zero, and the high half.
char pick(std::mt19937_64 &rng)
{
	static const char special[] = {'T', '\n', '\r', '\0', 't', ' '};
	unsigned r = rng() % 16;
	if (r < 6)
		return special[r];
	if (r < 10)
		return static_cast<char>(0x80 + rng() % 0x80);
	return static_cast<char>(rng() % 256);
}

std::string input(std::mt19937_64 &rng, std::size_t n)
{
	std::string s(n, '\0');
	// Mostly runs of plain bytes, so that large inputs stay cheap to make.
	for (std::size_t i = 0; i < n; i++)
		s[i] = rng() % 8 == 0 ? pick(rng) : static_cast<char>(rng());
	if (n > 0 && rng() % 4 == 0)
		s[0] = pick(rng);
	if (n > 0 && rng() % 3 == 0)
		s[n - 1] = pick(rng);
	return s;
}

std::vector<std::size_t> sizes(std::mt19937_64 &rng, int count)
{
	std::vector<std::size_t> v = {0, 1, 2, 10000, 10001, 10002, 1 << 21};
	for (std::size_t e : edges)
		v.insert(v.end(), {e - 1, e, e + 1});
	while (static_cast<int>(v.size()) < count) {
		unsigned r = rng() % 100;
		if (r < 60)
			v.push_back(rng() % 64);
		else if (r < 90)
			v.push_back(rng() % 70000);
		else
			v.push_back(rng() % ((1 << 20) + 1));
	}
	return v;
}

TEST(model, random_inputs_match)
{
	// LINKECHO_SEED replays or widens a run; the default keeps CI steady.
	const char *env = std::getenv("LINKECHO_SEED");
	std::uint64_t seed = env ? std::strtoull(env, nullptr, 0) : 20261220;
	std::mt19937_64 rng(seed);
	int failures = 0;
	int tried = 0;
	for (std::size_t n : sizes(rng, 1200)) {
		// Each input has its own seed, so one failure replays alone.
		std::uint64_t own = rng();
		std::mt19937_64 its(own);
		std::string in = input(its, n);
		// Each road in turn.
		road via = roads[tried++ % std::size(roads)];
		result r = runroad(via, in);
		bool ok =
		        r.status == 0 && r.err.empty() && r.out == answerto(in);
		if (!ok && ++failures <= 5)
			ADD_FAILURE() << via << ": input of " << n
			              << " bytes from seed " << own
			              << " (run seed " << seed << "): status "
			              << r.status << ", " << r.out.size()
			              << " bytes out, stderr '" << r.err << "'";
	}
	EXPECT_EQ(failures, 0) << "of " << tried << " inputs";
}

} // namespace
