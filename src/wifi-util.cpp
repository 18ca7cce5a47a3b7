// SPDX-License-Identifier: MIT
// Chip-independent Wi-Fi utilities: interface flags, small files, the MAC-info check.
#include "wifi-util.h"

#include "log.h"
#include "scoped.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads the flags of NAME, passes them through CHANGE and writes them back.
bool rewrite_interface_flags(const char *name, short (*change)(short flags))
{
    scoped_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0)
        return false;

    // Zeroing the request and copying at most IFNAMSIZ - 1 bytes (15) keeps the name
    // NUL-terminated; a longer name is cut, not refused.
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(sock.fd, SIOCGIFFLAGS, &ifr) < 0)
        return false;
    // SIOCSIFFLAGS writes the whole flag word, so the change starts from the flags just read;
    // otherwise bits that nobody meant to touch would be cleared.
    ifr.ifr_flags = change(ifr.ifr_flags);
    return ioctl(sock.fd, SIOCSIFFLAGS, &ifr) == 0;
}

short flags_up(short flags)
{
    return static_cast<short>(flags | IFF_UP | IFF_DYNAMIC);
}

short flags_down(short flags)
{
    // Only the IFF_UP bit goes and IFF_DYNAMIC comes: 0x1003 becomes 0x9002. IFF_DYNAMIC is the
    // top bit of a 16-bit short, hence the cast back from int.
    return static_cast<short>((flags & ~IFF_UP) | IFF_DYNAMIC);
}

} // namespace

bool wifi_interface_up(const char *name)
{
    if (!rewrite_interface_flags(name, flags_up))
        return false;
    WLOGD("Successfully activated wireless interface");
    return true;
}

bool wifi_interface_down(const char *name)
{
    if (!rewrite_interface_flags(name, flags_down))
        return false;
    WLOGD("Successfully de-activated wireless interface");
    return true;
}

int sys_read_buf(const char *file_path, char *buf)
{
    scoped_fd file(open(file_path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        WLOGE("%s: file:%s, %s.", __func__, file_path, strerror(errno));
        return -2;
    }
    const ssize_t n = read(file.fd, buf, SYS_READ_MAX);
    // A full read of 255 bytes counts as too long. That leaves n at 254 at most, so the terminator
    // below still fits in a buffer of SYS_READ_MAX bytes.
    if (n < 1 || n >= SYS_READ_MAX)
        return -5;
    buf[n] = '\0';
    return static_cast<int>(n);
}

int sys_write_buf(const char *file_path, const char *buf, int size)
{
    if (file_path == nullptr || buf == nullptr || size < 0) {
        WLOGE("%s: invalid argument\n", __func__);
        return -1;
    }
    // Without O_CREAT a missing file is an error, and without O_TRUNC a regular file longer than
    // SIZE keeps its old tail.
    scoped_fd file(open(file_path, O_WRONLY | O_CLOEXEC));
    if (file.fd < 0) {
        WLOGE("%s: file:%s, %s.", __func__, file_path, strerror(errno));
        return -1;
    }
    const ssize_t n = write(file.fd, buf, static_cast<size_t>(size));
    return n == size ? 0 : -1;
}

bool wifi_check_mac_info(void)
{
    char buf[SYS_READ_MAX];
    const int result = sys_read_buf(WIFI_MAC_INFO_PATH, buf);
    if (result < 0) {
        WLOGE("Failed to open/read %s err = %d", WIFI_MAC_INFO_PATH, result);
        return false;
    }
    WLOGE("Successfully read %s", WIFI_MAC_INFO_PATH);
    return true;
}
