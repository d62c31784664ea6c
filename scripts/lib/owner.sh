# Sourced by the scripts that write into the tree. Under sudo, what a root run writes there is
# handed back to the invoking account (SUDO_UID/SUDO_GID) when the script ends, so that account
# can rebuild and remove it later.
#   hand_back_at_exit PATH...   registers the paths; an EXIT trap of the script calls hand_back
hand_back_paths=()
hand_back_at_exit() { hand_back_paths+=("$@"); }
hand_back() {
  [ "$(id -u)" = 0 ] || return 0
  case ${SUDO_UID:-} in ''|0|*[!0-9]*) return 0 ;; esac
  local gid=${SUDO_GID:-$SUDO_UID} p
  case $gid in *[!0-9]*) gid=$SUDO_UID ;; esac
  for p in "${hand_back_paths[@]}"; do
    [ -e "$p" ] || continue
    # Only what root made here: folders, links and files with one name. A file with more than
    # one name may be linked from outside the tree and keeps its owner; its folder is the
    # account's, so it can still be removed.
    find "$p" -xdev -uid 0 \( -type d -o -type l -o -links 1 \) \
      -exec chown -h "$SUDO_UID:$gid" {} + 2>/dev/null || true
  done
}
