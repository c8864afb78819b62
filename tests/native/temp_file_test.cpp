/*
 * Checks that a temporary file returns the bytes written to it while adding no name to its
 * directory, and that failures come back as negative errno values. The descriptor from opening is
 * passed to the write and read calls and closed by the test.
 */
#include "core/temp_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string temp_dir() {
    const char *t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Names in the directory (the file must never have one).
std::size_t entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    std::size_t n = 0;
    // The count includes "." and "..", which cancel out because only two counts are compared.
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}

TEST(TempFile, WrittenBytesReadBackFromAnyOffsetWithoutAName) {
    const std::string dir = temp_dir();
    const std::size_t before = entries(dir);
    const int fd = temp_file_open(dir.c_str());
    ASSERT_GE(fd, 0) << -fd;
    std::vector<char> data(300000);
    for (std::size_t i = 0; i < data.size(); i++) {
        // The second term keeps 256-byte blocks from repeating: index 0 gives 0 and index 256
        // gives 1, so misplaced data shows.
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    ASSERT_EQ(temp_file_write(fd, data.data(), 100000), 0);
    ASSERT_EQ(temp_file_write(fd, data.data() + 100000, 200000), 0);
    EXPECT_EQ(entries(dir), before);
    std::vector<char> back(data.size() + 10);
    EXPECT_EQ(temp_file_read(fd, 0, back.data(), back.size()), 300000);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), data.size()));
    // Only 10 bytes remain before 300000, so the read is short; at the end it returns 0.
    EXPECT_EQ(temp_file_read(fd, 299990, back.data(), 64), 10);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data() + 299990, 10));
    EXPECT_EQ(temp_file_read(fd, 300000, back.data(), 64), 0);
    ::close(fd);
}

TEST(TempFile, MissingDirectoryIsRefused) {
    const int fd = temp_file_open("/nonexistent-dir-for-temp-file-test");
    EXPECT_EQ(fd, -ENOENT);
    // The check takes a positive errno, hence the sign change.
    EXPECT_TRUE(temp_file_refused(-fd));
}

TEST(TempFile, FullDiskIsRefused) {
    // /dev/full answers every write with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    const int rc = temp_file_write(fd, "abc", 3);
    ::close(fd);
    EXPECT_EQ(rc, -ENOSPC);
    EXPECT_TRUE(temp_file_refused(-rc));
    EXPECT_TRUE(temp_file_refused(EDQUOT));
    EXPECT_FALSE(temp_file_refused(EBADF));
}

}  // namespace
