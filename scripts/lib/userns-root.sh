#!/bin/sh
# Runs a command as root of the user namespace it is started in (unshare --user
# --map-root-user --mount), in a root folder of its own: a private tmpfs holding the system's
# programs and libraries (bound read-only in from /usr, /etc, /bin, /sbin, /lib*), /dev, /proc,
# /sys, the X servers' sockets, an empty /tmp, and SCRATCH at its own path. Every folder from
# "/" down to SCRATCH then belongs to the namespace's root (the caller outside it), so the
# installer tool, which refuses an install location reached through a folder that another
# account owns, installs into SCRATCH. There is no /Library: the machine-wide old-updater
# folder is out of reach.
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
chroot=$(command -v chroot || echo /usr/sbin/chroot)  # in sbin, often not on a user's PATH
exec "$chroot" "$new" env TMPDIR=/tmp "$@"
