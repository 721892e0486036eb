#!/usr/bin/env bash
# Gets what the virtual bench boots, into OUT (a folder of the build tree), once:
#  - Debian's own kernel and its modules, from the package the archive has (fetched with
#    apt-get download and unpacked with dpkg -x: never installed on this machine);
#  - a small initramfs: a static busybox, the modules the bench needs and the guest's
#    init, which mounts this machine's root read-only and runs what the host asks.
# Usage: prepare.sh OUT
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"

# USB host controller and FTDI driver; virtio and 9p to see this machine's files.
modules="usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio
         virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
         netfs fscache 9pnet 9pnet_virtio 9p"

# The kernel: the version the metapackage points at today, kept once fetched; of its
# modules only those the guest loads are kept.
if [ ! -f kernel/.done ]; then
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n1)
  [ -n "$image" ] || { echo "prepare: no kernel package found (apt-get update first)" >&2; exit 1; }
  rm -rf kernel unpacked download && mkdir -p kernel/modules unpacked download
  (cd download && apt-get download "$image" >/dev/null 2>&1 || apt-get download "$image")
  dpkg -x download/*.deb unpacked
  release=$(ls unpacked/lib/modules | head -n1)
  cp "unpacked/boot/vmlinuz-$release" kernel/vmlinuz
  echo "$release" > kernel/release
  for m in $modules; do
    file=$(find "unpacked/lib/modules/$release" \( -name "$m.ko" -o -name "${m//-/_}.ko" \) | head -n1)
    [ -n "$file" ] || { echo "prepare: module $m missing from $release" >&2; exit 1; }
    cp "$file" kernel/modules/
  done
  rm -rf unpacked download
  touch kernel/.done
fi
release=$(cat kernel/release)

stamp=$(cat "$here/guest-init.sh" "$here/prepare.sh" | sha256sum | cut -c1-16)-$release
if [ ! -f initramfs.cpio.gz ] || [ "$(cat initramfs.stamp 2>/dev/null)" != "$stamp" ]; then
  rm -rf initramfs && mkdir -p initramfs/{bb,dev,proc,sys,run,tmp,etc,modules,host,usr,home}
  # The host's /usr is mounted over the guest's: its libraries and loader are found
  # where this machine has them.
  # Busybox, for the init before that, lives in /bb.
  for d in bin sbin lib lib64; do ln -s "usr/$d" "initramfs/$d"; done
  cp /bin/busybox initramfs/bb/busybox
  for applet in $(initramfs/bb/busybox --list); do
    [ -e "initramfs/bb/$applet" ] || ln -s busybox "initramfs/bb/$applet"
  done
  n=0
  for m in $modules; do
    file=kernel/modules/$m.ko
    [ -f "$file" ] || file=kernel/modules/${m//-/_}.ko
    n=$((n + 1))
    cp "$file" "initramfs/modules/$(printf %02d "$n")-$m.ko"
  done
  cp "$here/guest-init.sh" initramfs/init
  chmod 755 initramfs/init
  (cd initramfs && find . | cpio -o -H newc --quiet | gzip -1) > initramfs.cpio.gz.new
  mv initramfs.cpio.gz.new initramfs.cpio.gz
  echo "$stamp" > initramfs.stamp
  rm -rf initramfs
fi
ln -sf kernel/vmlinuz vmlinuz
echo "prepared $out: kernel $release"
