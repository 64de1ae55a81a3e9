// The read lease: writers held off while the kernel copies the input, and
// nothing of it left behind.
#include "fuse.h"
#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010 // Linux 5.1; not every C library names it
#endif
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

long long filesize(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Runs linkecho on the file name, its answer into a new file, its kernel
// copy held back by strace for delay microseconds a call (and traced with
// calls, faults injected by inject, as heldrun's); once the first block is
// out (the lease is taken before it), calls writer with the output's
// descriptor.  Returns the result, the answer in out.
result copyheld(const std::string &name, long delay, std::string &out,
                const std::function<void(int)> &writer,
                const std::string &calls = "", const std::string &inject = "")
{
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = tempfile();
	s.runner = traced("-e trace=copy_file_range" + calls +
	                  " -e inject=copy_file_range:delay_enter=" +
	                  std::to_string(delay) + inject);
	child c = start(s);
	for (int i = 0; i < 5000 && filesize(s.out) <= 0; i++)
		usleep(1000);
	writer(s.out);
	result r = collect(c);
	close(s.in);
	lseek(s.out, 0, SEEK_SET);
	out = readall(s.out);
	close(s.out);
	return r;
}

// A writer that opens the input while the kernel copies it into a file
// waits until the copy is out, whatever it then does: the answer is the
// file as it was, status 0.  When the writer gets in, all of the file but
// its last byte (written from memory) is out.  And once linkecho has
// ended, with a writer or none, a writer that does not wait gets in at
// once, though the test still holds the input open: the lease was
// released, not left on the open file.  What changes no byte (a chmod, a
// rename and back, as a log rotated by renaming) needs no wait, and is no
// failure.
TEST(lease, writer_waits_until_the_copy_is_out)
{
	NEED_STRACE();
	const std::size_t size = 8 << 20;
	std::string body = echoed(size);
	struct {
		const char *name;
		bool writer;
		std::size_t cut, grow;
	} cases[] = {
	        {"no_writer", false, 0, 0},
	        {"cut_short", true, 4 << 20, 0},
	        {"cut_by_its_last_byte", true, size - 1, 0},
	        {"grown", true, 0, 1 << 20},
	        {"chmod_and_renamed", false, 0, 0},
	};
	for (auto &k : cases) {
		scratch name = namedfile(body);
		long long out = size;
		int fd = 0;
		std::string answer;
		result r = copyheld(name, 1000000, answer, [&](int o) {
			if (std::string_view(k.name) == "chmod_and_renamed") {
				scratch moved(name.name + "-rotated");
				EXPECT_EQ(chmod(name.c_str(), 0640), 0);
				EXPECT_EQ(rename(name.c_str(), moved.c_str()),
				          0);
				EXPECT_EQ(rename(moved.c_str(), name.c_str()),
				          0);
			}
			if (!k.writer)
				return;
			int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
			fd = w;
			out = filesize(o);
			if (k.cut) {
				EXPECT_EQ(
				        ftruncate(w, static_cast<off_t>(k.cut)),
				        0);
			}
			lseek(w, 0, SEEK_END);
			putall(w, std::string(k.grow, 'g'));
			close(w);
		});
		int now = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		EXPECT_GE(now, 0) << k.name << ": " << std::strerror(errno);
		if (now >= 0)
			close(now);
		EXPECT_GE(fd, 0) << k.name;
		EXPECT_GE(out, static_cast<long long>(size) - 1) << k.name;
		r.out = answer;
		EXPECT_EXACT(r, body, k.name);
	}
}

// `exec 3<f; linkecho <&3 >g`: the input's open file is shared, and
// outlives linkecho.  However linkecho ends, by its own exit or killed
// mid-copy (SIGXFSZ, past a file size limit), nothing of the lease is left
// on it: no lease that would hold writers off for lease-break-time, and
// its signal, owner and O_ASYNC as they were.
TEST(lease, nothing_left_on_a_shared_input)
{
	std::string body = echoed(8 << 20);
	struct {
		const char *name, *runner;
		int signal;
	} cases[] = {
	        {"ended", "", 0},
	        {"killed", "prlimit --fsize=1048576", SIGXFSZ},
	};
	for (auto &k : cases) {
		scratch name = namedfile(body);
		setup s;
		s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
		s.out = tempfile();
		s.runner = k.runner;
		result r = run("", s);
		int w = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		int err = errno;
		EXPECT_EQ(r.signal, k.signal) << k.name;
		EXPECT_GE(w, 0) << k.name << ": " << std::strerror(err);
		EXPECT_EQ(fcntl(s.in, F_GETSIG), 0) << k.name;
		EXPECT_EQ(fcntl(s.in, F_GETOWN), 0) << k.name;
		EXPECT_EQ(fcntl(s.in, F_GETFL) & O_ASYNC, 0) << k.name;
		if (w >= 0)
			close(w);
		close(s.in);
		close(s.out);
	}
}

// Where no lease can be had, the store takes the rest, exactly, into a
// file and into a pipe, and the trace shows neither the kernel's copy nor
// the stream's writes: a writer holds the input open; the input is open
// for reading and writing; it is not the runner's file, and the runner
// lacks CAP_LEASE; lease-break-time reads 0, where a writer would wait for
// good, or is a FIFO that nothing writes (a chroot's own /proc), which
// must not hang the open.  The last two as root, bound over
// lease-break-time in a mount namespace of the run's own.
TEST(lease, none_to_be_had_takes_the_store)
{
	NEED_STRACE();
	scratch zero = namedfile("0\n"), dir = scratchdir();
	std::string pipe = dir.name + "/lease-break-time";
	ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
	bool root = geteuid() == 0;
	// A row readies the run: its file's name and bytes, the setup, how
	// the file is opened, a writer that holds it open; "" where it can
	// run here, else why not.
	struct run {
		std::string name, in;
		setup s;
		int access = O_RDONLY, writer = -1;
	};
	auto bound = [&](const std::string &file) {
		return [&, file](run &r) -> std::string {
			if (!root)
				return "needs root, for a mount namespace";
			r.s.bind[0] = file.c_str();
			r.s.bind[1] = "/proc/sys/fs/lease-break-time";
			r.s.alarm = 20;
			return "";
		};
	};
	const struct {
		const char *name;
		std::function<std::string(run &)> ready;
	} cases[] = {
	        {"a_writer_holds_it_open",
	         [](run &r) {
		         r.writer = open(r.name.c_str(), O_WRONLY | O_CLOEXEC);
		         return std::string();
	         }},
	        {"open_for_reading_and_writing",
	         [](run &r) {
		         r.access = O_RDWR;
		         return std::string();
	         }},
	        {"not_the_runners_own",
	         [&](run &r) -> std::string {
		         if (root) {
			         r.s.nocaplease = true;
			         return chown(r.name.c_str(), 65534, 65534) == 0
			                        ? ""
			                        : "chown failed";
		         }
		         // Not ours: a system file of the distribution.
		         for (const char *f :
		              {"/bin/sh", "/bin/bash", "/usr/bin/env"}) {
			         struct stat st;
			         if (stat(f, &st) == 0 &&
			             st.st_uid != geteuid() &&
			             st.st_size > (1 << 16) &&
			             access(f, R_OK) == 0) {
				         r.name = f;
				         r.in = slurp(f);
				         return "";
			         }
		         }
		         return "no system file here that is not the runner's "
		                "own";
	         }},
	        {"lease_break_time_zero", bound(zero.name)},
	        {"lease_break_time_a_fifo", bound(pipe)},
	};
	for (auto &k : cases) {
		run r;
		r.in = echoed(3 << 20);
		scratch own = namedfile(r.in);
		r.name = own;
		std::string why = k.ready(r);
		if (!why.empty()) {
			skiprow(k.name, why);
			continue;
		}
		r.s.in = open(r.name.c_str(), r.access | O_CLOEXEC);
		scratch log = namedfile();
		r.s.runner = traced(
		        "-e trace=copy_file_range,sendfile,pwritev2", log);
		bool skipped = false;
		for (bool tofile : {true, false}) {
			std::string what =
			        std::string(k.name) +
			        (tofile ? ", into a file" : ", into a pipe");
			lseek(r.s.in, 0, SEEK_SET);
			r.s.outfile = tofile;
			result got = ::run("", r.s);
			if (got.status == 125) {
				skipped = true;
				break;
			}
			EXPECT_EQ(slurp(log), "") << what;
			EXPECT_EXACT(got, r.in, what);
		}
		close(r.s.in);
		if (r.writer >= 0)
			close(r.writer);
		if (skipped)
			skiprow(k.name, "no mount namespace here");
	}
}

// A folder for the test's files: on a file system whose every write,
// mapped ones too, moves a file's times ("timed": ext2/3/4, btrfs), on
// tmpfs, whose mapped writes may move none, or on XFS, whose files opened
// by handle are written without their times, in an image loop-mounted in
// dir in a mount namespace of the test's own (root, mkfs.xfs).  "" where
// there is none, and why not in why.
std::string folderon(const std::string &kind, const scratch &dir,
                     std::string &why)
{
	if (kind == "xfs") {
		why = ownmounts();
		std::string img = dir.name + "/img", m = dir.name + "/m";
		if (why.empty() &&
		    !sh("truncate -s 320M " + img + " && mkfs.xfs -q " + img +
		        " && mkdir " + m + " && mount -o loop " + img + " " +
		        m))
			why = "no mkfs.xfs, or no loop mount";
		return why.empty() ? m : "";
	}
	for (const char *d : {"/tmp", "/var/tmp", ".", "/dev/shm"}) {
		struct statfs fs;
		if (statfs(d, &fs) != 0 || access(d, W_OK) != 0)
			continue;
		auto t = static_cast<std::uint32_t>(fs.f_type);
		bool timed = t == 0xEF53 || t == 0x9123683E;
		if (kind == "timed" ? timed : t == 0x01021994)
			return d;
	}
	why = "no " + std::string(kind == "timed" ? "ext4 or btrfs" : "tmpfs") +
	      " folder here";
	return "";
}

// Runs linkecho on the file name down via, the kernel's copy into a new
// file or the stream into a pipe, traced by strace with calls and inject
// (",fcntl", " -e inject=fcntl:…"), and holds it once its first block is
// out: the copy by a kernel copy held back half a second a call, the
// stream by its pipe left unread until full.  Calls during then; returns
// the result, with all of the answer.
result heldrun(road via, const std::string &name, const std::string &calls,
               const std::string &inject, const std::function<void()> &during)
{
	if (via == road::copy) {
		std::string answer;
		result r = copyheld(
		        name, 500000, answer, [&](int) { during(); }, calls,
		        inject);
		r.out = answer;
		return r;
	}
	output out("pipe");
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = out.theirs;
	s.runner = traced("-e trace=poll" + calls + inject);
	s.alarm = 20;
	child c = start(s);
	close(out.theirs);
	out.theirs = -1;
	EXPECT_TRUE(out.full()) << "it never filled";
	during();
	std::string answer = out.rest(c.pid);
	result r = collect(c);
	r.out = answer;
	close(s.in);
	return r;
}

// A memfd of the test's own holding body, sealed with seals where they
// are not 0, its descriptor's path ("/proc/self/fd/N") in name; with a
// shared writable mapping of it made before any seal, in map, where
// mapped.  -1 where it cannot be made.
int memfd(const std::string &body, unsigned seals, bool mapped, char *&map,
          std::string &name)
{
	int fd = memfd_create("linkecho-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0)
		return -1;
	putall(fd, body);
	map = nullptr;
	if (mapped) {
		void *p = mmap(nullptr, body.size(), PROT_READ | PROT_WRITE,
		               MAP_SHARED, fd, 0);
		map = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
		// Each page read through it first, as its maker may have:
		// mapped writable by that read, it is then written with no
		// fault, and no time moves.
		volatile char sum = 0;
		for (std::size_t at = 0; map && at < body.size(); at += 4096)
			sum = static_cast<char>(sum + map[at]);
	}
	if ((mapped && !map) ||
	    (seals && fcntl(fd, F_ADD_SEALS, static_cast<int>(seals)) != 0)) {
		close(fd);
		return -1;
	}
	name = "/proc/self/fd/" + std::to_string(fd);
	return fd;
}

// Some writers of a file never open it, and no lease holds them off: the
// maker of a memfd, which writes through a mapping it made before (sealed
// with F_SEAL_FUTURE_WRITE too, which leaves that mapping writable), or
// cuts it and grows it again, its times put back (sealed with F_SEAL_WRITE
// alone, which leaves truncation free), and whoever writes a FUSE file's
// content where it comes from (root only).
// Such an input is read whole before any of it is written, into a pipe and
// into a file: rewritten once the answer has begun, the answer is the
// input as it was.
TEST(lease, trusted_only_where_every_writer_opens_the_file)
{
	NEED_STRACE();
	const std::size_t size = 8 << 20;
	std::string body(size, 'a');
	const unsigned fuse = ~0u;
	struct {
		const char *name;
		unsigned seals; // a memfd's, or fuse
	} cases[] = {
	        {"memfd", 0},
	        {"memfd_sealed_against_future_writes", F_SEAL_FUTURE_WRITE},
	        {"memfd_sealed_against_writes_alone", F_SEAL_WRITE},
	        {"fuse", fuse},
	};
	for (auto &k : cases)
		for (road via : {road::stream, road::copy}) {
			std::string what =
			        std::string(k.name) + ", " + name(via);
			char *map = nullptr;
			std::string path;
			int fd = -1;
			scratch backing = namedfile(body);
			std::optional<fusefile> served;
			if (k.seals == fuse) {
				served.emplace(backing);
				if (!served->why.empty()) {
					skiprow(what, served->why);
					continue;
				}
				path = served->path;
			} else {
				bool mapped = k.seals != F_SEAL_WRITE;
				fd = memfd(body, k.seals, mapped, map, path);
				ASSERT_GE(fd, 0)
				        << what << ": " << std::strerror(errno);
			}
			result r = heldrun(via, path, "", "", [&] {
				struct stat st;
				if (map) {
					std::memset(map, 'b', size);
				} else if (fd >= 0 && fstat(fd, &st) == 0) {
					timespec t[2] = {st.st_atim,
					                 st.st_mtim};
					EXPECT_EQ(ftruncate(fd, 0), 0);
					EXPECT_EQ(ftruncate(fd, size), 0);
					EXPECT_EQ(futimens(fd, t), 0);
				} else {
					EXPECT_TRUE(writefile(
					        backing,
					        std::string(size, 'b')));
				}
			});
			if (map)
				munmap(map, size);
			if (fd >= 0)
				close(fd);
			EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'a'),
			          static_cast<std::ptrdiff_t>(size))
			        << what << ": bytes written meanwhile";
			EXPECT_EXACT(r, body, what);
		}
}

// A memfd sealed against writes (F_SEAL_WRITE, which the kernel grants
// only once no writable mapping is left) is frozen without a lease: copied
// or written as it is read, in memory of a fixed size, whatever its size.
TEST(lease, memfd_sealed_against_writes_needs_none)
{
	NEED_PLAIN_BUILD("its own memory would be counted");
	NEED_GNU_TIME();
	std::string body = echoed(64 << 20);
	char *map;
	std::string path;
	int fd = memfd(body, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW, false,
	               map, path);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	scratch log = namedfile();
	for (bool tofile : {false, true}) {
		const char *what = tofile ? "into a file" : "into a pipe";
		setup s;
		s.outfile = tofile;
		s.runner = timed(log, "");
		lseek(fd, 0, SEEK_SET);
		s.in = fd;
		result r = run("", s);
		long kib = peakkib(log);
		EXPECT_GT(kib, 0) << what;
		EXPECT_LE(kib, 8 << 10) << what << ": KiB";
		EXPECT_EXACT(r, body, what);
	}
	close(fd);
}

// A lease the kernel takes away (a writer waited past lease-break-time, or
// an opener that does not wait, as truncate(1), left its break under way
// while linkecho was stopped) is told where a writer may have got in, on
// the kernel's copy and on the stream: on a file system whose every write
// moves the file's times, where its status change time moved (a writer
// that put the modification time back, as cp -p, rsync -t and touch -r
// do), and everywhere else: tmpfs, and XFS (as root).  Its size or
// modification time moved is told as a change.  Where every write would
// have moved the times and none moved, no writer got in: status 0.  The
// release is refused by fault injection, so that no setting of the
// machine is changed.
TEST(lease, taken_away_is_told_where_a_writer_may_have_got_in)
{
	NEED_STRACE();
	std::string body = echoed(8 << 20);
	const std::string maybe =
	        message("input file may have changed while it was copied: "
	                "its lease was taken away");
	const std::string changed =
	        message("input file changed while it was copied");
	enum touch { none, putback, moved };
	struct {
		const char *name, *fs;
		touch t;
		const std::string &err;
	} cases[] = {
	        {"nothing_moved", "timed", none, ""},
	        {"its_time_put_back", "timed", putback, maybe},
	        {"its_time_moved", "timed", moved, changed},
	        {"on_tmpfs", "tmpfs", none, maybe},
	        {"on_xfs", "xfs", none, maybe},
	};
	for (auto &k : cases) {
		scratch dir = scratchdir();
		std::string why, folder = folderon(k.fs, dir, why);
		for (road via : {road::copy, road::stream}) {
			std::string what =
			        std::string(name(via)) + ", " + k.name;
			if (folder.empty()) {
				skiprow(what, why);
				continue;
			}
			scratch file = namedfile(body, folder);
			int give = callat(file, via == road::copy, "fcntl",
			                  "F_SETLEASE, F_UNLCK")
			                   .n;
			ASSERT_GT(give, 0) << what;
			result r = heldrun(
			        via, file, ",fcntl",
			        " -e inject=fcntl:error=EAGAIN:when=" +
			                std::to_string(give),
			        [&] {
				        struct stat st;
				        ASSERT_EQ(stat(file.c_str(), &st), 0);
				        timespec t[2] = {{0, UTIME_OMIT},
				                         st.st_mtim};
				        if (k.t == moved)
					        t[1].tv_sec -= 10;
				        if (k.t != none) {
					        EXPECT_EQ(
					                utimensat(AT_FDCWD,
					                          file.c_str(),
					                          t, 0),
					                0);
				        }
			        });
			EXPECT_EQ(r.signal, 0) << what;
			EXPECT_EQ(r.status, k.err.empty() ? 0 : 1) << what;
			EXPECT_EQ(r.err, k.err) << what;
			EXPECT_TRUE(r.out == body + "\n")
			        << what << ": " << r.out.size() << " bytes";
		}
	}
}

// The file is looked at once the lease is taken, not later: its time
// moved (touch, which no lease holds off) while the first block is held
// back, a second, is told as a change, on either road.
TEST(lease, looked_at_once_leased)
{
	NEED_STRACE();
	std::string body = echoed(4 << 20);
	for (road via : {road::copy, road::stream}) {
		scratch file = namedfile(body);
		// The first block's read on the input, not a sanitizer's own.
		int first =
		        callat(file, via == road::copy, "pread64", "pread64(0,")
		                .n;
		ASSERT_GT(first, 0) << name(via);
		setup s;
		s.outfile = via == road::copy;
		s.runner =
		        traced("-e trace=pread64 "
		               "-e inject=pread64:delay_enter=1000000:when=" +
		               std::to_string(first));
		s.alarm = 20;
		std::thread toucher([&] {
			usleep(300000);
			timespec t[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
			EXPECT_EQ(utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
		});
		result r = runon(file, s);
		toucher.join();
		EXPECT_EQ(r.status, 1) << name(via);
		EXPECT_EQ(r.err,
		          message("input file changed while it was copied"))
		        << name(via);
		EXPECT_TRUE(r.out == body + "\n")
		        << name(via) << ": " << r.out.size() << " bytes";
	}
}

// The first block is read under the lease too: a writer that gets in
// while the lease is being taken (held back, a second) rewrites the file
// before any of it is read, or waits until the copy is out; the answer is
// the file before or after, never the one's first block and the other's
// rest.  And a release the kernel refuses for another reason than a lease
// taken away (EINVAL) is no change: the lease still stands.
TEST(lease, the_whole_answer_read_under_it)
{
	NEED_STRACE();
	const std::size_t size = 4 << 20;
	std::string before(size, 'a'), after(size, 'b');
	for (bool tofile : {true, false}) {
		const char *what = tofile ? "the kernel's copy" : "the stream";
		scratch name = namedfile(before);
		int take =
		        callat(name, tofile, "fcntl", "F_SETLEASE, F_RDLCK").n;
		int give =
		        callat(name, tofile, "fcntl", "F_SETLEASE, F_UNLCK").n;
		ASSERT_GT(take, 0) << what;
		ASSERT_GT(give, 0) << what;
		setup s;
		s.outfile = tofile;
		s.runner = traced("-e trace=fcntl "
		                  "-e inject=fcntl:delay_enter=1000000:when=" +
		                  std::to_string(take));
		s.alarm = 20;
		std::thread writer([&] {
			usleep(300000);
			int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
			EXPECT_EQ(pwrite(w, after.data(), size, 0),
			          static_cast<ssize_t>(size));
			close(w);
		});
		result r = runon(name, s);
		writer.join();
		EXPECT_EQ(r.status, 0) << what;
		EXPECT_EQ(r.err, "") << what;
		EXPECT_TRUE(r.out == before + "\n" || r.out == after + "\n")
		        << what << ": "
		        << std::count(r.out.begin(), r.out.end(), 'a')
		        << " bytes as before, "
		        << std::count(r.out.begin(), r.out.end(), 'b')
		        << " after";
		s.runner = traced("-e trace=fcntl "
		                  "-e inject=fcntl:error=EINVAL:when=" +
		                  std::to_string(give));
		r = runon(name, s);
		EXPECT_EQ(r.status, 0) << what << ", a release refused";
		EXPECT_EQ(r.err, "") << what << ", a release refused";
		EXPECT_TRUE(r.out == after + "\n" || r.out == before + "\n")
		        << what << ", a release refused";
	}
}

// A file cut short after it was first looked at, before the lease was
// taken (held back, half a second, on its open of /proc/self/fd/0): the
// bytes that remain, a line feed, and told as reading it whole tells it,
// status 1, on either road; cut to just past its first block too.  And a
// release refused for ever, interrupted, still ends, the answer whole.
TEST(lease, cut_short_before_it_is_told)
{
	NEED_STRACE();
	std::string body = echoed(1 << 20);
	for (bool tofile : {true, false})
		for (std::size_t cut :
		     {std::size_t{300000}, std::size_t{65537}}) {
			std::string what =
			        std::string(tofile ? "the kernel's copy"
			                           : "the stream") +
			        ", cut to " + std::to_string(cut);
			scratch name = namedfile(body);
			nth reopen = callat(name, tofile, "open,openat",
			                    "/proc/self/fd/0");
			ASSERT_GT(reopen.n, 0) << what;
			setup s;
			s.outfile = tofile;
			s.runner = traced("-e trace=" + reopen.call +
			                  " -e inject=" + reopen.call +
			                  ":delay_enter=500000:when=" +
			                  std::to_string(reopen.n));
			s.alarm = 20;
			std::thread cutter([&] {
				usleep(200000);
				EXPECT_EQ(truncate(name.c_str(),
				                   static_cast<off_t>(cut)),
				          0);
			});
			result r = runon(name, s);
			cutter.join();
			EXPECT_EQ(r.status, 1) << what;
			EXPECT_EQ(
			        r.err,
			        message("input file shrank while it was read"))
			        << what;
			EXPECT_TRUE(r.out == body.substr(0, cut) + "\n")
			        << what << ": " << r.out.size() << " bytes";
		}
	scratch name = namedfile(body);
	int give = callat(name, false, "fcntl", "F_SETLEASE, F_UNLCK").n;
	ASSERT_GT(give, 0);
	setup s;
	s.runner = traced("-e trace=fcntl -e inject=fcntl:error=EINTR:when=" +
	                  std::to_string(give) + "+");
	s.alarm = 20;
	result r = runon(name, s);
	EXPECT_EQ(r.signal, 0) << "a release interrupted for ever";
	EXPECT_TRUE(r.out == body + "\n") << "a release interrupted for ever";
}

// open(O_RDONLY | O_TRUNC) empties a file without breaking its lease:
// the kernel's copy and the stream find it ended early, and when the rest
// is taken in for a writer that waits, so does that read; each tells it
// both shrank and changed, status 1, the bytes read before it answered.
TEST(lease, emptied_past_it_is_told)
{
	NEED_STRACE();
	std::string body = echoed(8 << 20);
	body[(1 << 16) - 1] = 'q';
	struct {
		road via;
		bool writer; // a writer waits once it is emptied
	} cases[] = {{road::copy, false},
	             {road::stream, false},
	             {road::stream, true}};
	for (auto &k : cases) {
		std::string what = std::string(name(k.via)) +
		                   (k.writer ? ", the rest taken in" : "");
		scratch file = namedfile(body);
		std::thread writer;
		result r = heldrun(k.via, file, "", "", [&] {
			int t = open(file.c_str(),
			             O_RDONLY | O_TRUNC | O_CLOEXEC);
			EXPECT_GE(t, 0) << what;
			close(t);
			if (k.writer)
				writer = std::thread([&] {
					close(open(file.c_str(),
					           O_WRONLY | O_CLOEXEC));
				});
			// Time for the break to be seen, and the rest taken
			// in, before the pipe is read.
			if (k.writer)
				usleep(300000);
		});
		if (writer.joinable())
			writer.join();
		EXPECT_EQ(r.status, 1) << what;
		EXPECT_EQ(r.err,
		          message("input file shrank while it was read") +
		                  message("input file changed while it was "
		                          "copied"))
		        << what;
		// The copy wrote its first block; the stream what it had read.
		std::size_t got = r.out.size() - 1;
		EXPECT_TRUE(got >= (1 << 16) && got < body.size() &&
		            r.out == body.substr(0, got) + "\n")
		        << what << ": " << r.out.size() << " bytes";
	}
}

} // namespace
