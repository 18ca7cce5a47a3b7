# SPDX-License-Identifier: MIT
# Shared by the stages of tests/machine (sourced, not run): Debian's arm64 kernel and
# busybox, fetched with apt-get download into the machine's test cache (scripts/cache.sh, entry
# kernel-arm64) and unpacked there, and the emulated machine that boots them. Needs $top, the
# source tree.

# shellcheck source=scripts/cache.sh
. "$top/scripts/cache.sh"

# Makes the kernel's cache entry DIR: the .debs of PACKAGE... and the first one's unpacked
# files, with modules.dep for VERSION.
vm_make_kernel() {
  local version=$1 dir=${*: -1} packages=("${@:2:$#-2}")
  echo "vm: downloading ${packages[*]} into $dir" >&2
  (cd "$dir"; apt-get download -q "${packages[@]}") 2> >(grep -v '^W: Download is performed unsandboxed' >&2)
  dpkg-deb -x "$(ls "$dir"/linux-image-*_arm64.deb)" "$dir/root"
  depmod -b "$dir/root" "$version"
}

# Sets vm_version, vm_kernel (the raw Image that -kernel boots), vm_modules (the unpacked
# modules' root, with modules.dep), vm_busybox (the busybox-static .deb) and vm_kernel_deb (the
# kernel package's file name, for keys). Call it outside any `if`, `&&` or `||`.
vm_fetch() {
  local kpkg kver bver
  kpkg=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
  [ -n "$kpkg" ] || { echo "vm: apt knows no linux-image-arm64:arm64 (scripts/setup aarch64)" >&2; return 1; }
  kver=$(apt-cache show --no-all-versions "$kpkg:arm64" | sed -n 's/^Version: //p' | head -n 1)
  bver=$(apt-cache show --no-all-versions busybox-static:arm64 | sed -n 's/^Version: //p' | head -n 1)
  vm_version=${kpkg#linux-image-}
  cache_entry kernel-arm64 "$kpkg:arm64 $kver, busybox-static:arm64 $bver" \
    vm_make_kernel "$vm_version" "$kpkg:arm64=$kver" "busybox-static:arm64=$bver"
  vm_modules=$cache_path/root
  vm_kernel=$vm_modules/boot/vmlinuz-$vm_version
  vm_busybox=$(ls "$cache_path"/busybox-static_*_arm64.deb)
  vm_kernel_deb=$(basename "$(ls "$cache_path"/linux-image-*_arm64.deb)")
}

# The .ko files that MODULE... need, each once, in the order they load (after vm_fetch).
vm_module_files() {
  local module
  for module in "$@"; do
    modprobe -d "$vm_modules" -S "$vm_version" --show-depends "$module"
  done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++'
}

# Copies busybox and the modules MODULE... into the initramfs tree DIR, where /modules/order
# lists them in load order.
vm_initramfs_base() {
  local dir=$1 ko
  shift
  mkdir -p "$dir"/{bin,proc,sys,dev,tmp,modules}
  dpkg-deb --fsys-tarfile "$vm_busybox" | tar -xf - -C "$dir" ./bin/busybox
  vm_module_files "$@" >"$dir/modules/files"
  while read -r ko; do
    cp "$ko" "$dir/modules/"
    echo "${ko##*/}" >>"$dir/modules/order"
  done <"$dir/modules/files"
  rm "$dir/modules/files"
}

# The kernel command line's words common to every boot: the console on the serial port, a panic
# that ends qemu, and no page-table isolation. The emulated Cortex-A53 needs none (it is not
# open to Meltdown), but Debian's kernel turns it on whenever KASLR is on, and then every entry
# into the kernel switches page tables, which costs the emulation dearly (about a third of a
# booted system's CPU time). Nothing the tests look at depends on it.
vm_cmdline="console=ttyAMA0 panic=-1 quiet loglevel=3 kpti=0"

# Packs the tree DIR into the gzipped initramfs FILE.
vm_pack() {
  (
    cd "$1"
    find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1
  ) >"$2"
}

# The emulated machine: a Cortex-A53 board of WAVOR_VM_CPUS CPUs (2 by default) and 1 GiB. Its
# CPUs take turns on one thread of qemu (thread=single) instead of a thread each, qemu's default
# for a machine of several CPUs: on a host of few cores, where the boot stage runs two machines
# side by side, a thread for each CPU cost a third more of the host's CPU for the same boots (4
# boots of two cases in two lanes on 2 cores: 122 s and 215 s of CPU with a thread for each CPU,
# 95 s and 154 s with one thread for both).
vm_machine=(-M virt -accel tcg,thread=single -cpu cortex-a53 -smp "${WAVOR_VM_CPUS:-2}" -m 1024)

# Boots INITRD with the kernel command line's extra words APPEND and the raw disk images DISK...
# (virtio, /dev/vda on; a DISK may end in qemu's drive options, such as ",cache=unsafe"), and
# after a "--" further qemu options (a network card): console to LOG, at most SECONDS, on
# vm_machine. Returns qemu's status.
vm_boot() {
  local initrd=$1 append=$2 log=$3 seconds=$4 disk n=0 drives=() extra=()
  shift 4
  for disk in "$@"; do
    shift
    if [ "$disk" = -- ]; then extra=("$@"); break; fi
    drives+=(-drive "file=$disk,format=raw,if=none,id=d$n" -device "virtio-blk-device,drive=d$n")
    n=$((n + 1))
  done
  timeout "$seconds" qemu-system-aarch64 "${vm_machine[@]}" -nographic \
    -no-reboot -nic none -kernel "$vm_kernel" -initrd "$initrd" \
    -append "$vm_cmdline $append" "${drives[@]}" "${extra[@]}" \
    </dev/null >"$log" 2>&1
}
