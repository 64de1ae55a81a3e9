// File systems told apart by the number fstatfs gives their kind (Linux
// only): those whose ways the program relies on, read from the kernel's
// own code for each.
#ifndef FS_H
#define FS_H

#include <cstdint>

#include <sys/statfs.h>

namespace fs {

constexpr std::uint32_t ext = 0xEF53; // ext2, ext3 and ext4
constexpr std::uint32_t xfs = 0x58465342;
constexpr std::uint32_t btrfs = 0x9123683E;
constexpr std::uint32_t tmpfs = 0x01021994;
constexpr std::uint32_t overlay = 0x794C7630;

// The kind of file system that fd lies on; 0 where it cannot be told.
inline std::uint32_t type(int fd)
{
	struct statfs st;
	return fstatfs(fd, &st) == 0 ? static_cast<std::uint32_t>(st.f_type)
	                             : 0;
}

} // namespace fs

#endif
