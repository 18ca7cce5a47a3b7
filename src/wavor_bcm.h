// SPDX-License-Identifier: MIT
// Chip backend for the bcm family: the operations that the command front end runs.
#ifndef WAVOR_BCM_H
#define WAVOR_BCM_H

enum {
    WIFI_MODE_STA = 1,
    WIFI_MODE_SOFTAP = 3,
    WIFI_MODE_MFG = 5,
};

/// Starts the radio in MODE (a WIFI_MODE_ value). Returns true on success; never fails here.
bool wifi_start(int mode);

/// Stops the radio. Returns 0; never fails here.
int wifi_stop(void);

/// Makes sure the Wi-Fi MAC address is on record. Returns 0 when the MAC-info file is
/// readable or the address was published, -1 when wlan0 could not be raised or lowered or its
/// address changed while it was up.
int wifi_ready(void);

/// Reads wlan0's MAC address, waits the settle delay and reads it again; stores it, upper-cased,
/// under the configuration key of the address when it read the same both times. Logs what
/// fails. Returns false when the address changed or could not be read again (nothing is stored
/// then), true otherwise, also when it could not be read or stored at all.
bool wavor_set_mac_address_from_file(void);

/// Returns true when TEXT begins with a MAC address: six groups of two hexadecimal digits
/// (either case) joined by ':', 17 characters in all.
bool wavor_is_mac_address(const char *text);

/// Stores VALUE under KEY in the configuration store. Logs a refusal; returns nothing.
void wavor_set_vconf_str(const char *key, const char *value);

#endif
