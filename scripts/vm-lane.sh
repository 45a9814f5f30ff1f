#!/usr/bin/env bash
# Boots a throw-away VM with Debian's own kernel and the virtual MIDI and
# input modules (snd-seq-dummy, snd-virmidi, snd-aloop, uinput, evdev), the
# host root mounted read-only, runs one guest command in it and powers off.
# The guest has no network beyond its loopback.
#
#   scripts/vm-lane.sh [-b BUILD_DIR] -- COMMAND [ARGS...]
#
# The command runs in the host's root (chrooted), in the current directory,
# with /tmp, /run and /dev/shm on fresh tmpfs; the current directory and the
# build directory stay visible even when they lie under /tmp or /run, and so
# do the paths the build was configured through, symbolic links on the way
# to them included. Its output is printed and its exit status is the
# script's; a guest that cannot reach one of those paths says which. The kernel and
# initrd are cached under BUILD_DIR/vm-cache; fetching the kernel package
# needs apt (run as root or with the package already in the cache).
set -euo pipefail

# Resolved: the guest's init mounts outside the host's root, where a
# symbolic link of the host's leads nowhere.
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd -P)
BUILD=$ROOT/build
BUILD_NAMED=$BUILD
while [ $# -gt 0 ]; do
  case "$1" in
    -b) BUILD=$(cd "$2" && pwd -P); BUILD_NAMED=$(cd "$2" && pwd); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-b BUILD_DIR] -- COMMAND [ARGS...]" >&2; exit 2; }

for tool in qemu-system-x86_64 busybox dpkg-deb gzip; do
  command -v "$tool" >/dev/null || { echo "vm-lane: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done

CACHE=$BUILD/vm-cache
MODULES="virtio_pci 9pnet_virtio 9p snd-seq-dummy snd-virmidi snd-aloop uinput evdev"
mkdir -p "$CACHE"

pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
[ -n "$pkg" ] || pkg=$(ls "$CACHE"/linux-image-*.deb 2>/dev/null | head -1 | sed 's|.*/||; s|_.*||')
[ -n "$pkg" ] || { echo "vm-lane: no kernel package known" >&2; exit 2; }
KVER=${pkg#linux-image-}
# The guest's init lives in the cached initrd: a change to it gets a new name.
INITRD=$CACHE/initrd-$KVER-r2.gz

if [ ! -f "$INITRD" ]; then
  deb=$(ls "$CACHE"/"$pkg"_*.deb 2>/dev/null | head -1 || true)
  if [ -z "$deb" ]; then
    (cd "$CACHE" && apt-get download "$pkg" >/dev/null)
    deb=$(ls "$CACHE"/"$pkg"_*.deb | head -1)
  fi
  rm -rf "$CACHE/kernel" "$CACHE/initrd"
  dpkg-deb -x "$deb" "$CACHE/kernel"
  MODDIR=$CACHE/kernel/lib/modules/$KVER
  [ -f "$MODDIR/modules.dep" ] || busybox depmod -b "$CACHE/kernel" "$KVER"

  # Load order: each module after what it needs, every file once.
  order=()
  add() {
    local path=$1 deps d
    for d in "${order[@]:-}"; do [ "$d" = "$path" ] && return 0; done
    deps=$(awk -v m="$path:" '$1 == m { $1 = ""; print }' "$MODDIR/modules.dep")
    local rev=()
    for d in $deps; do rev=("$d" "${rev[@]:-}"); done
    for d in "${rev[@]:-}"; do [ -n "$d" ] && add "$d"; done
    order+=("$path")
  }
  for m in $MODULES; do
    path=$(awk -F: -v m="$m" '{ n = $1; sub(".*/", "", n); sub("\\.ko.*$", "", n); gsub("-", "_", n);
                                 w = m; gsub("-", "_", w); if (n == w) { print $1; exit } }' "$MODDIR/modules.dep")
    [ -n "$path" ] || { echo "vm-lane: module $m not in $KVER" >&2; exit 2; }
    add "$path"
  done

  I=$CACHE/initrd
  mkdir -p "$I"/{bin,proc,sys,dev,host,out,mods}
  cp "$(command -v busybox)" "$I/bin/busybox"
  : > "$I/load-order"
  for p in "${order[@]}"; do
    cp "$MODDIR/$p" "$I/mods/"
    echo "/mods/$(basename "$p")" >> "$I/load-order"
  done
  cat > "$I/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /load-order); do insmod "$m" || echo "vm: insmod $m failed"; done
ip link set lo up
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host
mount -t 9p -o trans=virtio,version=9p2000.L outshare /out
mkdir -p /dev/shm /dev/pts
mount -t tmpfs shm /dev/shm
for d in proc sys dev; do mount --bind /$d /host/$d; done
# The fresh /tmp and /run would hide a checkout or build under them: each
# kept directory is held aside and put back on top.
n=0
while read -r keep; do
  n=$((n + 1)); mkdir -p /keep/$n; mount --bind "/host$keep" /keep/$n
done < /out/keep
mount -t tmpfs tmp /host/tmp
mount -t tmpfs run /host/run
n=0
while read -r keep; do
  n=$((n + 1)); mkdir -p "/host$keep" 2>/dev/null; mount --bind /keep/$n "/host$keep"
done < /out/keep
mount --bind /out "/host$(cat /out/outdir)"
chroot /host /bin/sh "$(cat /out/outdir)/guest.sh" > /out/log 2>&1
echo $? > /out/rc
sync
poweroff -f
INIT
  chmod +x "$I/init"
  (cd "$I" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$INITRD.tmp"
  mv "$INITRD.tmp" "$INITRD"
  cp "$CACHE/kernel/boot/vmlinuz-$KVER" "$CACHE/vmlinuz-$KVER"
  rm -rf "$CACHE/kernel" "$CACHE/initrd"
fi

# The paths the guest must reach: the current directory and the build as
# named, and the source and build folders the build's programs carry
# (CMake keeps them as they were named when it was configured, links and
# all). Under /tmp and /run, which the guest replaces, a directory on the
# way is held aside by the init (resolved) and a symbolic link on the way is
# made again by the guest's script, in the chroot, where it leads where it
# does here.
keeps=() links=() reach=()
note_links() {
  local path=$1 depth=$2 prefix="" part target
  [ "$depth" -lt 8 ] || return 0
  local IFS=/
  for part in ${path#/}; do
    prefix="$prefix/$part"
    [ -L "$prefix" ] || continue
    target=$(readlink "$prefix")
    case "$prefix" in
      /tmp/*|/run/*) links+=("$(printf '%q %q' "$target" "$prefix")") ;;
    esac
    case "$target" in
      /*) note_links "$target" $((depth + 1)) ;;
      *) note_links "$(dirname "$prefix")/$target" $((depth + 1)) ;;
    esac
  done
}
note_path() {
  local path=$1 resolved
  [ -n "$path" ] && [ -d "$path" ] || return 0
  reach+=("$path")
  resolved=$(cd "$path" && pwd -P)
  case "$resolved" in /tmp|/tmp/*|/run|/run/*) keeps+=("$resolved") ;; esac
  note_links "$path" 0
}
note_path "$PWD"
note_path "$BUILD_NAMED"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  for key in CMAKE_HOME_DIRECTORY CMAKE_CACHEFILE_DIR; do
    note_path "$(sed -n "s|^$key:INTERNAL=||p" "$BUILD/CMakeCache.txt")"
  done
fi

OUT=$(mktemp -d "$BUILD/vm-out.XXXXXX")
trap 'rm -rf "$OUT"' EXIT
echo "$OUT" > "$OUT/outdir"
printf '%s\n' "${keeps[@]:-}" | awk 'NF && !seen[$0]++' > "$OUT/keep"
{
  for link in "${links[@]:-}"; do
    [ -n "$link" ] || continue
    echo "set -- $link; [ -L \"\$2\" ] || { mkdir -p \"\${2%/*}\" && ln -s \"\$1\" \"\$2\"; }"
  done
  for path in "${reach[@]}"; do
    echo "[ -d $(printf '%q' "$path") ] || { echo $(printf '%q' "vm-lane: the guest cannot reach $path"); exit 97; }"
  done
  echo "cd $(printf '%q' "$PWD") || exit 97"
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp"
  printf 'exec'; printf ' %q' "$@"; echo
} > "$OUT/guest.sh"

timeout 600 qemu-system-x86_64 -accel tcg -cpu max -m 2048 -smp 2 -nographic -no-reboot -nic none \
  -kernel "$CACHE/vmlinuz-$KVER" -initrd "$INITRD" \
  -append "console=ttyS0 quiet panic=-1" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$OUT",mount_tag=outshare,security_model=none \
  > "$OUT/console" 2>&1 </dev/null || true

if [ ! -f "$OUT/rc" ]; then
  echo "vm-lane: the guest did not finish; console:" >&2
  tail -40 "$OUT/console" >&2
  exit 1
fi
cat "$OUT/log"
exit "$(cat "$OUT/rc")"
