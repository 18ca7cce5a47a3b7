# SPDX-License-Identifier: MIT
# Shared by the as-installed tests of debian/tests (sourced, not run): the checks and how they
# report, the test bed's wlan0 and its flags put back, the tool's log lines as briefs, and a
# private /opt for the MAC-info file. What passes goes to stdout, what fails to stderr.

# The flags that ready changes (<linux/if.h>).
iff_up=0x1
iff_dynamic=0x8000
failures=0

# skip REASON: this test bed cannot run the test (77: skipped, as debian/tests/control allows).
skip() {
  echo "skipped: $*" >&2
  exit 77
}

# check WHAT WANT GOT: one comparison; a mismatch is counted and shown.
check() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    printf 'FAIL: %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

# check_lines WHAT WANT GOT: the same for two lists of lines (files), shown as a diff.
check_lines() {
  if diff -u "$2" "$3" >/dev/null; then
    echo "ok: $1"
  else
    echo "FAIL: $1 (- wanted, + got)" >&2
    diff -u "$2" "$3" | tail -n +3 >&2 || true
    failures=$((failures + 1))
  fi
}

# finish: the test's status, 1 when a check failed.
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# need_wlan0: skips on a test bed without wlan0, the interface that ready works on.
need_wlan0() {
  [ -e /sys/class/net/wlan0 ] ||
    skip "this test bed has no wlan0 (the interface that wavor ready raises and lowers);" \
      "load its Wi-Fi driver, or run the tests on a board with a radio"
}

# save_wlan0: remembers wlan0's flags for put_back_wlan0.
save_wlan0() {
  wlan0_before=$(cat /sys/class/net/wlan0/flags)
  echo "wlan0's flags before: $wlan0_before"
}

# up_and_dynamic FLAGS: the two bits of FLAGS that ready changes, as "up=0|1 dynamic=0|1".
up_and_dynamic() {
  echo "up=$((($1 & iff_up) != 0)) dynamic=$((($1 & iff_dynamic) != 0))"
}

# put_back_wlan0: wlan0 up or down and IFF_DYNAMIC set or clear as save_wlan0 found them.
put_back_wlan0() {
  local updown=down dynamic=off
  if (((wlan0_before & iff_up) != 0)); then updown=up; fi
  if (((wlan0_before & iff_dynamic) != 0)); then dynamic=on; fi
  ip link set dev wlan0 dynamic "$dynamic" "$updown" ||
    echo "FAIL: wlan0 not put back ($updown, dynamic $dynamic)" >&2
  check "wlan0 put back as it was ($(cat /sys/class/net/wlan0/flags))" \
    "$(up_and_dynamic "$wlan0_before")" "$(up_and_dynamic "$(cat /sys/class/net/wlan0/flags)")"
}

# check_lowered WHAT: wlan0 as ready leaves it, IFF_UP clear and IFF_DYNAMIC set.
check_lowered() {
  local flags
  flags=$(cat /sys/class/net/wlan0/flags)
  check "$1: wlan0 lowered, IFF_UP clear and IFF_DYNAMIC set ($flags)" "up=0 dynamic=1" \
    "$(up_and_dynamic "$flags")"
}

# briefs: the tool's lines on stdin ("E/WAVOR(42): main.cpp: main(68) > text") as
# "E main.cpp main: text", free of process ids and line numbers; other lines stay as they are.
briefs() {
  sed -E 's/^([DE])\/WAVOR\([0-9]+\): ([^ :\/]+): ([A-Za-z0-9_]+)\([0-9]+\) > /\1 \2 \3: /'
}

# lines_until_raise: ready's lines up to its decision to raise wlan0, with no MAC-info file.
lines_until_raise() {
  cat <<'EOF'
E main.cpp main: argc(2), argv[1] = ready
D wavor_bcm.cpp wifi_ready: wifi_ready called
E wifi-util.cpp sys_read_buf: sys_read_buf: file:/opt/etc/.mac.info, No such file or directory.
E wifi-util.cpp wifi_check_mac_info: Failed to open/read /opt/etc/.mac.info err = -2
E wavor_bcm.cpp wifi_ready: There is broken /opt/etc/.mac.info file
EOF
}

# lines_published ADDRESS: the rest of a ready that stores ADDRESS.
lines_published() {
  cat <<EOF
D wifi-util.cpp wifi_interface_up: Successfully activated wireless interface
D wavor_bcm.cpp wavor_set_vconf_str: [db/wifi/bssid_address: $1]
D wifi-util.cpp wifi_interface_down: Successfully de-activated wireless interface
D wavor_bcm.cpp wifi_stop: wifi_stop called
EOF
}

# upper_address: wlan0's address as ready stores it, upper-cased.
upper_address() {
  tr 'a-f' 'A-F' </sys/class/net/wlan0/address
}

# with_own_opt MACINFO COMMAND...: runs COMMAND in a mount namespace of its own, where /opt/etc
# is an empty folder (a tmpfs over the test bed's /opt/etc, or over /opt when it has none)
# holding .mac.info with the line MACINFO unless MACINFO is empty. The test bed's /opt is never
# changed, and a MAC-info file that it has stays out of the way.
with_own_opt() {
  local macinfo=$1 over=/opt/etc
  shift
  [ -d "$over" ] || over=/opt
  [ -d "$over" ] || { echo "FAIL: this test bed has no /opt" >&2; return 1; }
  # shellcheck disable=SC2016
  unshare --mount --propagation private -- /bin/sh -ec '
    mount -t tmpfs -o mode=0755,size=64k wavor-autopkgtest "$1"
    mkdir -p /opt/etc
    [ -z "$2" ] || printf "%s\n" "$2" >/opt/etc/.mac.info
    shift 2
    exec "$@"' sh "$over" "$macinfo" "$@"
}
