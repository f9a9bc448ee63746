// SPDX-License-Identifier: MIT

// A file descriptor owned by one object, closed when it goes; and errno kept
// across the calls that clean up after a failure, so that the failure's own
// reason is the one reported.
#pragma once

#include <cerrno>
#include <cstdio>

#include <unistd.h>

// Keeps errno as it was when it was made, until it goes.
class errno_kept {
public:
    errno_kept() = default;
    errno_kept(const errno_kept&) = delete;
    errno_kept& operator=(const errno_kept&) = delete;
    ~errno_kept() { errno = error_; }

private:
    int error_ = errno;
};

class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
    descriptor& operator=(descriptor&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~descriptor() { reset(); }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one it holds, errno kept, and takes `fd` instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const errno_kept kept;
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes it and says whether the close succeeded, errno set where not: a
    // file system may report a failed write only here (NFS, FUSE).
    bool close() { return ::close(release()) == 0; }

private:
    int fd_ = -1;
};

// The path by which /proc names one of this process's descriptors.
struct proc_fd_path {
    explicit proc_fd_path(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32] = {};
};
