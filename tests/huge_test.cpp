// Inputs past 2^31 and 2^32 bytes.  Both sides of a pipe are checked by
// digest as they stream, so neither copy is held here.
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Whether the program under test is a 32-bit one (its ELF class), whose
// address space cannot hold the store for the largest input.
bool narrow()
{
	char head[5] = {};
	if (FILE *f = std::fopen(program, "rb")) {
		if (std::fread(head, 1, sizeof head, f) != sizeof head)
			head[4] = 0;
		std::fclose(f);
	}
	return head[4] == 1;
}

// A file past 2^32 bytes, sparse but for its first byte, 'a', and its
// last, 'z': already unlinked, open for access at offset 0.
const long long sparsesize = (5ll << 30) + 12345;
int sparsefile(int access)
{
	scratch name = namedfile("a");
	int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
	bool made = pwrite(w, "z", 1, sparsesize - 1) == 1;
	close(w);
	int fd = made ? open(name.c_str(), access | O_CLOEXEC) : -1;
	if (fd < 0)
		throw std::runtime_error("sparse file: " +
		                         std::string(std::strerror(errno)));
	return fd;
}

struct digest {
	std::uint64_t h = 0xcbf29ce484222325u;
	std::uint64_t n = 0;
	void add(const char *p, std::size_t len)
	{
		for (std::size_t i = 0; i < len; i++)
			h = (h ^ static_cast<unsigned char>(p[i])) *
			    0x100000001b3u;
		n += len;
	}
};

TEST(huge, past_two_gibibytes_through_a_pipe)
{
	const std::uint64_t total = (1ull << 31) + (256ull << 20) + 12345;
	child c = start();
	bool refused = false; // the program ended before taking all of it
	digest in;
	std::string block(1 << 20, '\0');
	std::uint64_t x = 88172645463325252u;
	for (std::uint64_t left = total; left > 0;) {
		std::size_t n = left < block.size() ? left : block.size();
		for (std::size_t i = 0; i < n; i += 8) {
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			std::memcpy(&block[i], &x, 8);
		}
		if (left == total)
			block[0] = 'a';
		if (left == n)
			block[n - 1] = 'z'; // no final line feed: one is added
		in.add(block.data(), n);
		for (std::size_t at = 0; at < n && !refused;) {
			ssize_t w = write(c.in, block.data() + at, n - at);
			if (w < 0 && errno == EPIPE)
				refused = true;
			else if (w > 0)
				at += static_cast<std::size_t>(w);
			else if (errno != EINTR)
				FAIL() << "write: " << std::strerror(errno);
		}
		if (refused)
			break;
		left -= n;
	}
	close(c.in);
	in.add("\n", 1);

	digest out;
	char buf[1 << 16];
	for (ssize_t n; (n = read(c.out, buf, sizeof buf)) != 0;) {
		ASSERT_GT(n, 0);
		out.add(buf, static_cast<std::size_t>(n));
	}
	result r;
	r.err = readall(c.err);
	reap(c, r);
	EXPECT_EQ(refused, narrow());
	if (narrow()) {
		// Refused whole: nothing written, and told.
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, message("input too large for memory"));
		EXPECT_EQ(out.n, 0u);
		return;
	}
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(out.n, in.n);
	EXPECT_EQ(out.h, in.h);
}

// A file past 2^32 bytes (sparse, but for its first and last bytes) copied
// by the kernel into /dev/null: on a 32-bit build too, with 64-bit offsets,
// and read to its end.
TEST(huge, file_past_four_gibibytes_into_null)
{
	const long long total = sparsesize;
	int fd = sparsefile(O_RDWR);
	setup s;
	s.in = fd;
	s.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
	result r = run("", s);
	off_t at = lseek(fd, 0, SEEK_CUR);
	close(s.out);
	close(fd);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(at, total);
}

// The same file into a pipe, on a 32-bit build too: written as it is read,
// in memory of a fixed size.  Held open for writing, so that no lease can
// be had, it would be read whole: a 32-bit program cannot hold its size,
// whose count does not even fit its size_t, and refuses it once its first
// block shows it is no fixed answer, not after reading up to what the
// address space holds; a 64-bit program would need 5 GiB of memory.
TEST(huge, file_past_four_gibibytes_into_a_pipe)
{
	const long long total = sparsesize;
	for (int access : {O_RDONLY, O_RDWR}) {
		const char *row =
		        access == O_RDONLY ? "read only" : "open for writing";
		if (access == O_RDWR && !narrow()) {
			skiprow(row, "a 64-bit program holds it, in 5 GiB of "
			             "memory");
			continue;
		}
		int fd = sparsefile(access);
		setup s;
		s.in = fd;
		child c = start(s);
		close(c.in);
		digest out;
		char buf[1 << 16];
		for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
			out.add(buf, static_cast<std::size_t>(n));
		result r;
		r.err = readall(c.err);
		reap(c, r);
		off_t at = lseek(fd, 0, SEEK_CUR);
		close(fd);
		if (access == O_RDWR) {
			EXPECT_EQ(r.status, 1) << row;
			EXPECT_EQ(r.err, message("input too large for memory"))
			        << row;
			EXPECT_EQ(out.n, 0u) << row;
			EXPECT_EQ(at, 1 << 16) << row;
			continue;
		}
		digest in;
		in.add("a", 1);
		std::string zeros(1 << 20, '\0');
		for (long long left = total - 2; left > 0;) {
			std::size_t n = static_cast<std::size_t>(
			        std::min<long long>(left, zeros.size()));
			in.add(zeros.data(), n);
			left -= static_cast<long long>(n);
		}
		in.add("z\n", 2);
		EXPECT_EQ(r.status, 0) << row;
		EXPECT_EQ(r.err, "") << row;
		EXPECT_EQ(out.n, in.n) << row;
		EXPECT_EQ(out.h, in.h) << row;
		EXPECT_EQ(at, total) << row;
	}
}

} // namespace
