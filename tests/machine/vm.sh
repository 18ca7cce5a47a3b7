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

# Makes the emulator's cache entry DIR: Debian 13's qemu-system-arm and what it needs, fetched
# by an apt of its own (its lists and an empty dpkg status in DIR, the machine's apt.conf.d
# and keys, nothing of the machine's sources or state) from the archive MIRROR and unpacked
# with dpkg-deb into DIR/root, where no maintainer script runs. Only the emulator's program,
# data and libraries are kept, no set-user-ID or set-group-ID bit among them.
vm_make_qemu() {
  local mirror=$1 dir=$2 deb
  local apt=(apt-get -q -o "Dir::State=$dir/apt" -o "Dir::State::status=$dir/apt/status"
    -o "Dir::Cache=$dir/apt" -o "Dir::Etc::SourceList=$dir/apt/sources.list"
    -o "Dir::Etc::SourceParts=$dir/apt/none" -o "Dir::Etc::Preferences=$dir/apt/none/preferences"
    -o "Dir::Etc::PreferencesParts=$dir/apt/none"
    -o "APT::Architectures=$(dpkg --print-architecture)" -o APT::Install-Recommends=false)
  echo "vm: fetching trixie's qemu-system-arm into $dir" >&2
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/archives/partial" "$dir/apt/none" "$dir/root"
  : >"$dir/apt/status"
  echo "deb $mirror trixie main" >"$dir/apt/sources.list"
  if ! "${apt[@]}" update >"$dir/apt.log" 2>&1 ||
    ! "${apt[@]}" install --download-only -y qemu-system-arm >>"$dir/apt.log" 2>&1; then
    tail -n 20 "$dir/apt.log" >&2
    return 1
  fi
  for deb in "$dir"/apt/archives/*.deb; do
    dpkg-deb -W --showformat '${Package} ${Version}\n' "$deb" >>"$dir/packages.txt"
    dpkg-deb -x "$deb" "$dir/root"
  done
  find "$dir/root" -mindepth 1 -maxdepth 1 ! -name usr -exec rm -rf {} +
  find "$dir/root/usr" -mindepth 1 -maxdepth 1 ! -name lib ! -name lib64 ! -name share ! -name bin \
    -exec rm -rf {} +
  find "$dir/root/usr/bin" -mindepth 1 ! -name qemu-system-aarch64 -exec rm -f {} +
  find "$dir/root/usr/share" -mindepth 1 -maxdepth 1 ! -name qemu -exec rm -rf {} +
  find "$dir/root" -type f -perm /6000 -exec chmod ug-s {} +
  rm -rf "$dir/apt"
}

# Sets vm_qemu, the emulator's command, to Debian 13's qemu-system-aarch64 (10.0; vm_make_qemu,
# entry qemu-trixie), run on this machine through that release's own loader and libraries, and
# exports QEMU_MODULE_DIR for its own modules: without it, it loads this machine's qemu 7.2
# modules and their libraries. A booted Debian system took about a fifth less of the host's CPU
# on it than on Debian 12's qemu 7.2; the device stage's small busybox boots took as long, or
# longer, and keep this machine's. With WAVOR_VM_QEMU=host, or where no archive is known
# (scripts/mirror), vm_qemu stays this machine's. Says which it is. Call it outside any `if`,
# `&&` or `||`.
vm_emulator() {
  local mirror root lib interp whose="this machine's"
  mirror=$("$top/scripts/mirror")
  if [ "${WAVOR_VM_QEMU:-}" != host ] && [ -n "$mirror" ]; then
    cache_entry qemu-trixie "qemu-system-arm of trixie with its libraries
archive $mirror of $(cache_index_date trixie "$mirror")
recipe $(declare -f vm_make_qemu | sha256sum | cut -c1-16)" vm_make_qemu "$mirror"
    root=$cache_path/root
    # The loader that the program names (/lib64/ld-linux-x86-64.so.2 on amd64, a link into
    # the folder of the release's libraries), as the root has it under /usr.
    interp=$(readelf -l "$root/usr/bin/qemu-system-aarch64" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
    interp=$(readlink -f "$root/usr${interp#/usr}")
    lib=${interp%/*}
    vm_qemu=("$interp" --library-path "$lib" "$root/usr/bin/qemu-system-aarch64"
      -L "$root/usr/share/qemu")
    export QEMU_MODULE_DIR=$lib/qemu
    whose="Debian 13's, in $root"
  fi
  echo "vm: the emulator: $("${vm_qemu[@]}" --version | head -n 1), $whose" >&2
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

# The emulator's command: this machine's qemu-system-aarch64, or the one vm_emulator makes.
vm_qemu=(qemu-system-aarch64)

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
  timeout "$seconds" "${vm_qemu[@]}" "${vm_machine[@]}" -nographic \
    -no-reboot -nic none -kernel "$vm_kernel" -initrd "$initrd" \
    -append "$vm_cmdline $append" "${drives[@]}" "${extra[@]}" \
    </dev/null >"$log" 2>&1
}
