// A FUSE file system of the test's own, spoken to the kernel through
// /dev/fuse with no library: a file whose size it tells is not that of
// its bytes, and which the kernel does not cache.
#ifndef FUSE_H
#define FUSE_H

#include <string>
#include <thread>

// A FUSE file system of the test's own that serves one regular file, whose
// bytes are those of the regular file backing, read afresh on every read
// (direct I/O: the kernel keeps none of its pages), and whose size it tells
// as size, or as the backing file's own size (fstat'd at each getattr)
// where size is -1; its times are the backing file's modification time.
// read and pread go on past the size told, to the backing file's end;
// sendfile, splice and a private mapping stop at it (a shared mapping is
// refused: ENODEV).  It may be opened for writing, but its writes are
// refused (EROFS).  It is mounted on a new folder in /tmp, in the test
// process's own mount namespace (root only: ownmounts, made once for the
// process), and served by a thread of the test process until the object
// goes out of scope, when it is unmounted (detached), the thread ended and
// joined, its /dev/fuse descriptor closed (which ends the connection: a
// descriptor of the file still open then fails with ENOTCONN) and the
// folder removed.
struct fusefile {
	explicit fusefile(const std::string &backing, long long size = -1);
	fusefile(const fusefile &) = delete;
	fusefile &operator=(const fusefile &) = delete;
	~fusefile();
	// "" where it is mounted and served, else why not (no root, no
	// /dev/fuse, mount refused...), for the test to skip with.
	std::string why;
	std::string path; // the served file's path, "<folder>/f", where mounted

      private:
	std::string dir;         // the folder, or ""
	int back = -1, dev = -1; // the backing file, /dev/fuse
	int stop[2] = {-1, -1};  // closing stop[1] ends the server
	std::thread server;
};

#endif
