// SPDX-License-Identifier: MIT
// Chip backend for the bcm family: start, stop, and the ready sequence that records the MAC.
#include "wavor_bcm.h"

#include "log.h"
#include "scoped.h"
#include "wifi-util.h"

#include <glib.h>
#include <string.h>
#include <unistd.h>
#include <vconf.h>

#define WIFI_IFNAME "wlan0"
#define WIFI_MAC_ADDRESS_PATH "/sys/class/net/" WIFI_IFNAME "/address"
#define VCONFKEY_WIFI_BSSID_ADDRESS "db/wifi/bssid_address"
#define MAC_ADDRESS_LEN 17
#define READY_SETTLE_USEC 200000

bool wifi_start(int mode)
{
    WLOGD("mode = %d", mode);
    WLOGD("wifi_start called");
    return true;
}

int wifi_stop(void)
{
    WLOGD("wifi_stop called");
    return 0;
}

bool wavor_is_mac_address(const char *text)
{
    for (int i = 0; i < MAC_ADDRESS_LEN; i++) {
        const bool ok = i % 3 == 2 ? text[i] == ':' : g_ascii_isxdigit(text[i]);
        if (!ok)
            return false;
    }
    return true;
}

void wavor_set_vconf_str(const char *key, const char *value)
{
    WLOGD("[%s: %s]", key, value);
    if (vconf_set_str(key, value) != 0)
        WLOGE("Failed to vconf set");
}

// What reading wlan0's address gave.
enum mac_read {
    MAC_READ_OK,
    MAC_READ_NO_FILE,
    MAC_READ_NOTHING,
    MAC_READ_NOT_ADDRESS,
};

// Reads the first line of wlan0's address attribute into LINE (MAC_ADDRESS_LEN + 1 bytes).
static mac_read wavor_read_mac_address(char *line)
{
    scoped_file file(fopen(WIFI_MAC_ADDRESS_PATH, "r"));
    if (file.fp == nullptr)
        return MAC_READ_NO_FILE;
    if (fgets(line, MAC_ADDRESS_LEN + 1, file.fp) == nullptr)
        return MAC_READ_NOTHING;
    // Only an address is ever published: a short line, or one with a newline or other
    // characters among its 17, would be stored as a corrupt value.
    if (strlen(line) != MAC_ADDRESS_LEN || !wavor_is_mac_address(line))
        return MAC_READ_NOT_ADDRESS;
    return MAC_READ_OK;
}

bool wavor_set_mac_address_from_file(void)
{
    char line[MAC_ADDRESS_LEN + 1];
    const mac_read read = wavor_read_mac_address(line);
    if (read == MAC_READ_NO_FILE)
        WLOGE("Fail to open %s", WIFI_MAC_ADDRESS_PATH);
    else if (read == MAC_READ_NOTHING)
        WLOGE("Fail to read mac address");
    else if (read == MAC_READ_NOT_ADDRESS)
        WLOGE("mac.info is empty");
    usleep(READY_SETTLE_USEC);
    if (read != MAC_READ_OK)
        return true;

    // The radio's own address is the one wlan0 keeps while it is up. A Wi-Fi client that takes
    // wlan0 meanwhile may give it another (NetworkManager scans with a random one), and a radio
    // that is reset comes back as another wlan0: an address that does not read the same after
    // the delay is not known to be the radio's, and is not stored.
    char again[MAC_ADDRESS_LEN + 1];
    if (wavor_read_mac_address(again) != MAC_READ_OK) {
        WLOGE("%s could not be read again: nothing stored", WIFI_MAC_ADDRESS_PATH);
        return false;
    }
    if (memcmp(line, again, MAC_ADDRESS_LEN) != 0) {
        WLOGE("The address of %s changed from %s to %s: nothing stored", WIFI_IFNAME, line, again);
        return false;
    }
    gchar *address = g_ascii_strup(line, MAC_ADDRESS_LEN);
    wavor_set_vconf_str(VCONFKEY_WIFI_BSSID_ADDRESS, address);
    g_free(address);
    return true;
}

int wifi_ready(void)
{
    WLOGD("wifi_ready called");
    if (wifi_check_mac_info())
        return 0;

    WLOGE("There is broken %s file", WIFI_MAC_INFO_PATH);
    if (!wifi_interface_up(WIFI_IFNAME)) {
        WLOGE("wifi_interface_up failed");
        return -1;
    }
    const bool steady = wavor_set_mac_address_from_file();
    if (!wifi_interface_down(WIFI_IFNAME)) {
        WLOGE("wifi_interface_down failed");
        return -1;
    }
    if (!steady)
        return -1;
    return wifi_stop();
}
