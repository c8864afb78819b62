/*
 * Opens an unnamed temporary file and moves whole blocks to and from it, retrying calls that a
 * signal interrupts. Failures come back as negated errno values.
 */
#include "core/temp_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int temp_file_open(const char *dir) {
    int fd;
    do {
        // O_TMPFILE creates no directory entry, so the file vanishes with its last descriptor.
        fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

int temp_file_write(int fd, const void *bytes, std::size_t n) {
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (w == 0) {
            return -ENOSPC;  // a regular file that takes nothing is full
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

long temp_file_read(int fd, off_t offset, void *buf, std::size_t n) {
    char *p = static_cast<char *>(buf);
    std::size_t got = 0;
    while (got < n) {
        // pread leaves alone the file position that temp_file_write advances, so reads and appends
        // can alternate.
        const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (r == 0) {
            // End of file: the caller gets a count below n, not an error.
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

// Takes the positive errno, so a result of the functions above must be negated first.
bool temp_file_refused(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case EOPNOTSUPP:
    case EISDIR:
    case EMFILE:
    case ENFILE:
    case ENAMETOOLONG:
    case ELOOP: return true;
    default: return false;
    }
}
