// SPDX-License-Identifier: MIT
// Holders that close a descriptor or a stream when the function that opened it returns.
#ifndef WAVOR_SCOPED_H
#define WAVOR_SCOPED_H

#include <stdio.h>
#include <unistd.h>

struct scoped_fd {
    int fd;
    explicit scoped_fd(int d) : fd(d) {}
    ~scoped_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    scoped_fd(const scoped_fd &) = delete;
    scoped_fd &operator=(const scoped_fd &) = delete;
};

struct scoped_file {
    FILE *fp;
    explicit scoped_file(FILE *f) : fp(f) {}
    ~scoped_file()
    {
        if (fp != nullptr)
            (void)fclose(fp); // a read-only stream: nothing is lost
    }
    scoped_file(const scoped_file &) = delete;
    scoped_file &operator=(const scoped_file &) = delete;
};

#endif
