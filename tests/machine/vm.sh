# SPDX-License-Identifier: MIT
# Shared by the stages of tests/machine (sourced, not run): Debian's arm64 kernel and
# busybox, fetched with apt-get download into build-device/cache/ and unpacked there, and the
# emulated machine that boots them. Needs $top, the source tree.

vm_cache=$top/build-device/cache

# Sets vm_version, vm_kernel (the raw Image that -kernel boots), vm_modules (the unpacked
# modules' root, with modules.dep) and vm_busybox (the busybox-static .deb).
vm_fetch() {
  local kpkg kdeb
  kpkg=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
  [ -n "$kpkg" ] || { echo "vm: apt knows no linux-image-arm64:arm64 (scripts/setup aarch64)" >&2; return 1; }
  mkdir -p "$vm_cache"
  kdeb=$(ls "$vm_cache/${kpkg}"_*_arm64.deb 2>/dev/null | head -n 1 || true)
  vm_busybox=$(ls "$vm_cache"/busybox-static_*_arm64.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$kdeb" ] || [ -z "$vm_busybox" ]; then
    echo "vm: downloading $kpkg:arm64 and busybox-static:arm64 into $vm_cache" >&2
    (
      cd "$vm_cache"
      apt-get download -q "$kpkg:arm64" busybox-static:arm64
    ) 2> >(grep -v '^W: Download is performed unsandboxed' >&2)
    kdeb=$(ls "$vm_cache/${kpkg}"_*_arm64.deb)
    vm_busybox=$(ls "$vm_cache"/busybox-static_*_arm64.deb)
  fi
  vm_version=${kpkg#linux-image-}
  vm_modules=$vm_cache/${kdeb##*/}.d
  if [ ! -e "$vm_modules/.unpacked" ]; then
    rm -rf "$vm_modules"
    dpkg-deb -x "$kdeb" "$vm_modules"
    depmod -b "$vm_modules" "$vm_version"
    : >"$vm_modules/.unpacked"
  fi
  vm_kernel=$vm_modules/boot/vmlinuz-$vm_version
  vm_kernel_deb=${kdeb##*/}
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

# Packs the tree DIR into the gzipped initramfs FILE.
vm_pack() {
  (
    cd "$1"
    find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1
  ) >"$2"
}

# Boots INITRD with the kernel command line's extra words APPEND and the raw disk images DISK...
# (virtio, /dev/vda on; a DISK may end in qemu's drive options, such as ",cache=unsafe"): console
# to LOG, at most SECONDS. Returns qemu's status.
vm_boot() {
  local initrd=$1 append=$2 log=$3 seconds=$4 disk n=0 drives=()
  shift 4
  for disk in "$@"; do
    drives+=(-drive "file=$disk,format=raw,if=none,id=d$n" -device "virtio-blk-device,drive=d$n")
    n=$((n + 1))
  done
  timeout "$seconds" qemu-system-aarch64 -M virt -cpu cortex-a53 -smp ${WAVOR_VM_CPUS:-2} -m 1024 -nographic \
    -no-reboot -nic none -kernel "$vm_kernel" -initrd "$initrd" \
    -append "console=ttyAMA0 panic=-1 quiet loglevel=3 $append" "${drives[@]}" \
    </dev/null >"$log" 2>&1
}
