#!/usr/bin/env bash
# The serial driver on the kernel's own serial drivers: boots Debian's kernel
# under qemu (software emulation) with a small initramfs whose only program is
# the guest test (tests/devices), with a 16550 UART and an FTDI USB adapter
# wired to the host side, which answers as a QM5 unit and pulls the adapter
# out and back in. Usage: scripts/check-devices.sh [BUILD_DIR]
# The kernel is fetched once with apt-get download into BUILD_DIR/devices-cache.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cache=$build/devices-cache
mkdir -p "$cache"
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)

# The kernel package linux-image-amd64 points at today (old ones leave the archive).
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
package=$(kernel_package)
if [ -z "$package" ]; then
    echo "check-devices: refreshing the package lists to find the kernel"
    apt-get update -qq >/dev/null 2>&1 || sudo apt-get update -qq >/dev/null
    package=$(kernel_package)
fi
[ -n "$package" ] || { echo "check-devices: no kernel package found for linux-image-amd64" >&2; exit 1; }
kernel_dir=$cache/$package

if [ ! -f "$kernel_dir/ready" ]; then
    echo "check-devices: fetching $package (once; kept in $kernel_dir)"
    rm -rf "$kernel_dir"
    mkdir -p "$kernel_dir/unpacked"
    download() { (cd "$kernel_dir" && apt-get download -q "$package" >download.log 2>&1); }
    if ! download; then
        # The lists may name a version the archive no longer has.
        apt-get update -qq >/dev/null 2>&1 || sudo apt-get update -qq >/dev/null
        download || { cat "$kernel_dir/download.log" >&2; exit 1; }
    fi
    deb=$(ls "$kernel_dir"/*.deb)
    patterns=('./boot/vmlinuz-*')
    for m in "${modules[@]}"; do patterns+=("*/$m.ko*"); done
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel_dir/unpacked" --wildcards "${patterns[@]}"
    mkdir -p "$kernel_dir/modules"
    for m in "${modules[@]}"; do
        ko=$(find "$kernel_dir/unpacked" -name "$m.ko*" | head -n 1)
        [ -n "$ko" ] || { echo "check-devices: $package has no module $m" >&2; exit 1; }
        case "$ko" in
            *.xz) xz -dc "$ko" >"$kernel_dir/modules/$m.ko" ;;
            *.zst) zstd -qdc "$ko" >"$kernel_dir/modules/$m.ko" ;;
            *) cp "$ko" "$kernel_dir/modules/$m.ko" ;;
        esac
    done
    vmlinuz=$(ls "$kernel_dir"/unpacked/boot/vmlinuz-*)
    # Unpacking the compressed kernel takes seconds of emulated time in the
    # guest; the plain ELF image inside it boots directly (PVH) and sooner.
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1 || true)
    if [ -n "$offset" ]; then
        tail -c +$((offset + 1)) "$vmlinuz" | xz -dc >"$kernel_dir/vmlinux" 2>/dev/null || true
    fi
    if [ "$(head -c 4 "$kernel_dir/vmlinux" 2>/dev/null | od -An -tx1 | tr -d ' ')" = "7f454c46" ]; then
        echo vmlinux >"$kernel_dir/image"
    else
        cp "$vmlinuz" "$kernel_dir/vmlinuz"
        echo vmlinuz >"$kernel_dir/image"
        rm -f "$kernel_dir/vmlinux"
    fi
    rm -rf "$kernel_dir/unpacked" "$deb"
    touch "$kernel_dir/ready"
fi
image=$kernel_dir/$(cat "$kernel_dir/image")

# The initramfs: the guest test as /init and the USB serial modules.
run=$build/devices-run
rm -rf "$run"
mkdir -p "$run/root/modules"
cp "$build/tests/devices/qm5-device-guest" "$run/root/init"
cp "$kernel_dir"/modules/*.ko "$run/root/modules/"
(cd "$run/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$run/guest.cpio"

# qemu's sockets live in a short path of their own (socket paths are short).
sockets=$(mktemp -d /tmp/qm5-devices.XXXXXX)
trap 'rm -rf "$sockets"' EXIT
"$build/tests/devices/qm5-device-host" --qemu qemu-system-x86_64 --kernel "$image" \
    --initrd "$run/guest.cpio" --dir "$sockets" --timeout "${DEVICES_TIMEOUT:-300}"
