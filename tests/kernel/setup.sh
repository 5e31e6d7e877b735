#!/bin/bash
# setup.sh [uml|qemu|qemu-6.12|all] - install what run-in-guest.sh needs on Debian bookworm.
#   uml  (default)  Debian's user-mode Linux kernel (has can, can-raw, can-dev,
#                   vcan, slcan as modules), plus kmod, iproute2, util-linux;
#                   then finds out once whether it boots on this host (it does
#                   not where the CPUs have AMX) and the runner remembers it
#   qemu            qemu-system-x86 + busybox-static, and Debian's
#                   linux-image-amd64 (kernel 6.1) unpacked (not installed) into
#                   $RUVO_GUEST_CACHE (default /var/cache/ruvo-guest) with a
#                   small initramfs that mounts the host / over virtio-9p
#   qemu-6.12       the same for Debian's linux-image-6.12-amd64, in
#                   $RUVO_GUEST_CACHE/6.12 (run-in-guest.sh --kernel 6.12)
#   all             all of them
# Idempotent and quiet when everything is there: apt-get runs only for
# missing packages, and a QEMU kernel cache is rebuilt only when it is
# missing or Debian's kernel package changed. Needs root when something is missing.
# Waits for another apt or dpkg run to finish rather than failing on its lock.
set -euo pipefail
WHAT=${1:-uml}
CACHE=${RUVO_GUEST_CACHE:-/var/cache/ruvo-guest}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
export DEBIAN_FRONTEND=noninteractive
log() { echo "setup.sh: $*" >&2; }
. "$HERE/../../scripts/apt_get.sh"

case "$WHAT" in uml|qemu|qemu-6.12|all) ;; *) echo "usage: $0 [uml|qemu|qemu-6.12|all]" >&2; exit 2 ;; esac
want() { [ "$WHAT" = all ] || [ "$WHAT" = "$1" ]; }

pkgs="kmod iproute2 util-linux coreutils bash procps"
want uml && pkgs="$pkgs user-mode-linux"
{ want qemu || want qemu-6.12; } && pkgs="$pkgs qemu-system-x86 busybox-static gzip xz-utils zstd cpio"

missing=
for p in $pkgs; do
	dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing="$missing $p"
done
need_root() { [ "$(id -u)" = 0 ] || { log "must run as root to $1"; exit 1; }; }
updated=0
apt_update() { [ "$updated" = 1 ] || { log "apt-get update"; apt_get update -qq; updated=1; }; }
if [ -n "$missing" ]; then
	need_root "install$missing"
	apt_update
	log "installing:$missing"
	apt_get install -y -qq --no-install-recommends $missing >/dev/null
fi

# qemu_kernel META DIR: the kernel package META depends on, unpacked into
# DIR/kernel, with the stage-1 initramfs DIR/initrd.gz
qemu_kernel() {
	local meta=$1 CACHE=$2 kpkg kver pver stamp M I n p f dst vz off
	# Debian's generic kernel (the cloud flavour lacks CAN and 9p)
	resolve() { apt-cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'; }
	kpkg=$(resolve)
	if [ -z "$kpkg" ]; then need_root "run apt-get update"; apt_update; kpkg=$(resolve); fi
	[ -n "$kpkg" ] || { log "cannot resolve $meta"; exit 1; }
	kver=${kpkg#linux-image-}
	pver=$(apt-cache policy "$kpkg" | awk '/Candidate:/ { print $2 }')
	stamp="$kpkg $pver"
	if [ -f "$CACHE/kernel/.complete" ] && [ "$(cat "$CACHE/kernel/.complete")" = "$stamp" ] && [ -f "$CACHE/initrd.gz" ]; then
		log "QEMU guest kernel up to date ($stamp) in $CACHE"
	else
		log "preparing QEMU guest kernel $stamp in $CACHE"
		mkdir -p "$CACHE"
		tmp=$(mktemp -d "$CACHE/.build.XXXXXX")
		trap 'rm -rf "$tmp"' EXIT
		dl() { ( cd "$tmp" && apt_get download -o APT::Sandbox::User=root "$kpkg" ) >/dev/null 2>&1; }
		dl || { apt_update; dl; } || { log "apt-get download $kpkg failed"; exit 1; }
		mkdir "$tmp/kernel"
		dpkg-deb -x "$tmp"/linux-image-*.deb "$tmp/kernel"
		rm -f "$tmp"/linux-image-*.deb
		M="$tmp/kernel/lib/modules/$kver"
		# drop driver trees for hardware a VM never has (~400 -> ~150 MB)
		( cd "$M/kernel" && rm -rf sound drivers/gpu drivers/media drivers/infiniband drivers/iio \
			drivers/staging drivers/scsi drivers/usb drivers/net/wireless drivers/net/ethernet \
			drivers/hwmon drivers/isdn drivers/bluetooth drivers/input )
		depmod -b "$tmp/kernel" "$kver"
		# stage-1 initramfs: static busybox + virtio-pci/9p modules; mounts the
		# host / and switch_root's into ruvo.init=<path> (the runner's init)
		I="$tmp/initramfs"
		mkdir -p "$I"/{bin,dev,proc,sys,newroot,mods}
		cp "$(command -v busybox)" "$I/bin/busybox"
		for a in sh mount umount insmod switch_root cat echo poweroff sleep; do ln -s busybox "$I/bin/$a"; done
		declare -A seen=()
		load() { # module paths in load order (dependencies first), from modules.dep
			local line path deps i d
			line=$(grep -E "(^|/)$1\.ko(\.[a-z]+)?:" "$M/modules.dep" | head -n1)
			if [ -z "$line" ]; then # built into the kernel (6.12: virtio_pci)
				grep -qE "(^|/)$1\.ko$" "$M/modules.builtin" && return 0
				log "module $1 not found"; exit 1
			fi
			path=${line%%:*}
			[ -n "${seen[$path]:-}" ] && return 0
			read -ra deps <<< "${line#*:}"
			for ((i = ${#deps[@]} - 1; i >= 0; i--)); do d=${deps[i]##*/}; load "${d%%.ko*}"; done
			seen[$path]=1
			echo "$path"
		}
		n=0
		for p in $(load virtio_pci; load 9pnet_virtio; load 9p); do
			# busybox insmod reads no compressed modules (6.12 has .ko.xz)
			n=$((n + 1)); f=${p##*/}; dst="$I/mods/$(printf %02d "$n")-${f%%.ko*}.ko"
			case "$p" in *.xz) xz -dc "$M/$p" > "$dst" ;; *.zst) zstd -dqc "$M/$p" > "$dst" ;; *) cp "$M/$p" "$dst" ;; esac
		done
		ls "$I"/mods/*-9p.ko >/dev/null || { log "initramfs module set incomplete"; exit 1; }
		cat > "$I/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
for m in /mods/*.ko; do insmod "$m" || echo "ruvo-stage1: insmod $m failed"; done
for a in $(cat /proc/cmdline); do
	case "$a" in ruvo.init=*) INIT=${a#ruvo.init=} ;; ruvo.root=*) RM=${a#ruvo.root=} ;; ruvo.9p=*) O=${a#ruvo.9p=} ;; esac
done
if ! mount -t 9p -o "trans=virtio,version=9p2000.L,${O:-msize=262144},${RM:-rw}" hostroot /newroot; then
	echo "ruvo-stage1: mounting host / over 9p failed"; poweroff -f; sleep 5
fi
umount /proc
exec switch_root /newroot "${INIT:-/sbin/init}"
EOF
		chmod 755 "$I/init"
		( cd "$I" && find . | cpio -o -H newc -R 0:0 2>/dev/null | gzip -1 ) > "$tmp/initrd.gz"
		rm -rf "$I"
		# an uncompressed vmlinux boots via PVH and skips ~2.5 s of xz
		# decompression under TCG on every boot (optional; vmlinuz otherwise)
		# (6.1 packs it with xz, 6.12 with zstd)
		vz="$tmp/kernel/boot/vmlinuz-$kver"
		at() { LC_ALL=C grep -obUaP "$1" "$vz" | head -n1 | cut -d: -f1 || true; }
		off=$(at '\xfd7zXZ\x00')
		if [ -n "$off" ]; then
			{ tail -c +$((off + 1)) "$vz" | xz -dcq --single-stream > "$tmp/vmlinux"; } 2>/dev/null || true
		elif off=$(at '\x28\xb5\x2f\xfd') && [ -n "$off" ]; then
			# zstd fails on the data after the frame, yet writes all of the frame
			{ tail -c +$((off + 1)) "$vz" | zstd -dcq > "$tmp/vmlinux"; } 2>/dev/null || true
		fi
		# an ELF file whose section headers lie within it (not cut short)
		elf_whole() {
			local shoff ent num
			[ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ] || return 1
			read -r shoff < <(od -An -t u8 -j 40 -N 8 "$1")
			read -r ent < <(od -An -t u2 -j 58 -N 2 "$1")
			read -r num < <(od -An -t u2 -j 60 -N 2 "$1")
			[ $((shoff + ent * num)) -le "$(stat -c %s "$1")" ]
		}
		if [ -s "$tmp/vmlinux" ] && elf_whole "$tmp/vmlinux"; then
			mv "$tmp/vmlinux" "$tmp/kernel/boot/vmlinux-$kver"
		else
			log "note: no uncompressed vmlinux extracted; booting vmlinuz (slower)"
			rm -f "$tmp/vmlinux"
		fi
		echo "$stamp" > "$tmp/kernel/.complete"
		rm -rf "$CACHE/kernel.old"
		[ -d "$CACHE/kernel" ] && mv "$CACHE/kernel" "$CACHE/kernel.old"
		mv "$tmp/kernel" "$CACHE/kernel"
		mv "$tmp/initrd.gz" "$CACHE/initrd.gz"
		rm -rf "$CACHE/kernel.old" "$tmp"
		trap - EXIT
		log "QEMU guest kernel ready: $CACHE/kernel/boot/vmlinuz-$kver + $CACHE/initrd.gz"
	fi
}
want qemu && qemu_kernel linux-image-amd64 "$CACHE"
want qemu-6.12 && qemu_kernel linux-image-6.12-amd64 "$CACHE/6.12"
# whether user-mode Linux boots here, found out now (as root, before the
# tests) so that parallel test runs need not
want uml && "$HERE/run-in-guest.sh" --check
log "done ($WHAT)"
