// SPDX-License-Identifier: MIT
// Runs a program as another user with a chosen capability set, for the emulated device:
//   runas UID GID none|net_admin PROGRAM [ARG...]
// "net_admin" leaves CAP_NET_ADMIN alone in the permitted, effective, inheritable and ambient
// sets, so that the program keeps it across execve; "none" leaves every set empty.
#include <grp.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int fail(const char *what)
{
    perror(what);
    return 126;
}

int main(int argc, char *argv[])
{
    if (argc < 5 || (strcmp(argv[3], "none") != 0 && strcmp(argv[3], "net_admin") != 0)) {
        fprintf(stderr, "usage: runas UID GID none|net_admin PROGRAM [ARG...]\n");
        return 2;
    }
    const uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
    const gid_t gid = (gid_t)strtoul(argv[2], NULL, 10);
    const int net_admin = strcmp(argv[3], "net_admin") == 0;

    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return fail("runas: keepcaps");
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return fail("runas: ids");

    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    if (net_admin) {
        const unsigned bit = 1u << CAP_NET_ADMIN; // below 32: the first word
        data[0].effective = data[0].permitted = data[0].inheritable = bit;
    }
    if (syscall(SYS_capset, &hdr, data) != 0)
        return fail("runas: capset");
    if (net_admin && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
        return fail("runas: ambient");

    execv(argv[4], argv + 4);
    return fail("runas: execv");
}
