// SPDX-License-Identifier: MIT
// Chip-independent Wi-Fi utilities: interface flags, small files, the MAC-info check.
#ifndef WAVOR_WIFI_UTIL_H
#define WAVOR_WIFI_UTIL_H

/// Bytes that sys_read_buf asks for; a good read yields fewer.
#define SYS_READ_MAX 255

/// The MAC-info file whose presence means the address is already on record.
#define WIFI_MAC_INFO_PATH "/opt/etc/.mac.info"

/// Raises interface NAME (its first 15 bytes) and sets IFF_DYNAMIC. Returns true when the
/// flags were rewritten, false (nothing logged) when the socket or an ioctl failed.
bool wifi_interface_up(const char *name);

/// Lowers interface NAME (its first 15 bytes) and sets IFF_DYNAMIC. Returns true when the
/// flags were rewritten, false (nothing logged) when the socket or an ioctl failed.
bool wifi_interface_down(const char *name);

/// Reads FILE_PATH once into BUF (SYS_READ_MAX bytes at least). Returns the count (1 to 254)
/// with BUF NUL-terminated after it, -2 when the file cannot be opened (logged), or -5 when
/// the read yields nothing, fails, or fills the whole request.
int sys_read_buf(const char *file_path, char *buf);

/// Writes SIZE bytes of BUF into the existing FILE_PATH with one write. Returns 0 when all
/// were written, -1 on bad arguments or a failed open (both logged) or a failed or short write.
int sys_write_buf(const char *file_path, const char *buf, int size);

/// Returns true when the MAC-info file reads with a good result; logs the outcome either way.
bool wifi_check_mac_info(void);

#endif
