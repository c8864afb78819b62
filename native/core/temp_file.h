// Unlinked temporary files for request bodies too large to hold in memory
// (Python-free).
//
// The file is made with O_TMPFILE: it has no name from the first moment, so
// nothing is left behind whatever ends the process (a crash, SIGKILL); its
// blocks go back to the file system when its descriptor is closed.
//
//     const int fd = temp_file_open(dir);      // -errno on failure
//     temp_file_write(fd, bytes, n);           // appends; -errno (ENOSPC...)
//     temp_file_read(fd, offset, buf, n);      // what was written, from any offset
//     ::close(fd);
#pragma once
#include <cstddef>
#include <sys/types.h>

// An unlinked read-write file in directory `dir` (a NUL-terminated path),
// close-on-exec. The descriptor, or -errno (ENOENT, EACCES, EROFS,
// EOPNOTSUPP where the file system cannot make unnamed files, ...).
int temp_file_open(const char *dir);

// Appends n bytes (all of them, across short writes and EINTR). 0, or -errno
// (ENOSPC, EDQUOT, EIO, ...); after a failure the file's length is unknown.
int temp_file_write(int fd, const void *bytes, std::size_t n);

// Reads up to n bytes at `offset` (across EINTR). The count read (short only
// at the end of the file), or -errno.
long temp_file_read(int fd, off_t offset, void *buf, std::size_t n);

// Whether an errno of temp_file_open or temp_file_write means the disk is
// full or the directory cannot take the file, rather than a fault of the
// process (EBADF, EFAULT, ...).
bool temp_file_refused(int err);
