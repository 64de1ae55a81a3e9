// A pipe's input past where the store moves.
#include "run.h"

#include <string>

#include <gtest/gtest.h>

namespace {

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
		EXPECT_EXACT(r, in, std::to_string(cpus) + " CPUs");
	}
}

} // namespace
