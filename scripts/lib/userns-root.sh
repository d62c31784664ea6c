#!/bin/sh
# Runs a command as root of the user namespace it is started in (unshare --user
# --map-root-user --mount), in a root folder of its own: a private tmpfs holding the system's
# programs and libraries (bound read-only in from /usr, /etc, /bin, /sbin, /lib*), /dev, /proc,
# /sys, the X servers' sockets, an empty /tmp, and SCRATCH at its own path. Every folder from
# "/" down to SCRATCH then belongs to the namespace's root (the caller outside it), so the
# installer tool, which refuses an install location reached through a folder that another
# account owns, installs into SCRATCH. There is no /Library: the machine-wide old-updater
# folder is out of reach. A sanitizer suppressions file named in *SAN_OPTIONS is bound in at
# its own path.
#   sh scripts/lib/userns-root.sh SCRATCH COMMAND [ARG...]
set -eu
scratch=$1
shift
new=$scratch/.ns-root
mkdir -p "$new"
mount -t tmpfs -o mode=0755 sw-ns-root "$new"
for d in usr etc bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then
    ln -s "$(readlink "/$d")" "$new/$d"
  elif [ -d "/$d" ]; then
    mkdir "$new/$d"
    mount --rbind "/$d" "$new/$d"
  fi
done
for d in dev proc sys; do
  mkdir "$new/$d"
  mount --rbind "/$d" "$new/$d"
done
mkdir -m 1777 "$new/tmp"
if [ -d /tmp/.X11-unix ]; then
  mkdir "$new/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$new/tmp/.X11-unix"
fi
case $scratch in
  /usr/*|/etc/*|/bin/*|/sbin/*|/lib*|/dev/*|/proc/*|/sys/*)
    echo "userns-root: $scratch lies in a system folder" >&2; exit 1 ;;
esac
mkdir -p "$new$scratch"
mount --rbind "$scratch" "$new$scratch"
# A suppressions file the sanitizer settings name is read at exit: the same path inside.
for options in "${ASAN_OPTIONS:-}" "${LSAN_OPTIONS:-}" "${UBSAN_OPTIONS:-}" "${TSAN_OPTIONS:-}"; do
  file=$(printf '%s\n' "$options" | tr ':' '\n' | sed -n 's/^suppressions=//p' | head -n 1)
  [ -n "$file" ] && [ -f "$file" ] && [ ! -e "$new$file" ] || continue
  { mkdir -p "$new$(dirname "$file")" && : >"$new$file" && mount --bind "$file" "$new$file"; } ||
    echo "userns-root: the suppressions file $file is not seen inside" >&2
done
chroot=$(command -v chroot || echo /usr/sbin/chroot)  # in sbin, often not on a user's PATH
exec "$chroot" "$new" env TMPDIR=/tmp "$@"
