// SPDX-License-Identifier: MIT
// Host stand-in for the platform configuration store: string values under path-like keys.
#ifndef WAVOR_PLATFORM_VCONF_H
#define WAVOR_PLATFORM_VCONF_H

#ifdef __cplusplus
extern "C" {
#endif

/// Stores STRVAL under IN_KEY, atomically and durably. Returns 0 on success, -1 when the key
/// is malformed, the value is null, a link (or anything but a folder or a plain file) stands
/// for the root, one of the key's folders or its file, or the value could not be stored (the
/// old one stays).
int vconf_set_str(const char *in_key, const char *strval);

/// Returns a malloc'd copy of the value stored under IN_KEY (free it), or null when there is
/// none, a link stands in its way, or the key is malformed.
char *vconf_get_str(const char *in_key);

#ifdef __cplusplus
}
#endif

#endif
