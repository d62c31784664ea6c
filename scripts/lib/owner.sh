# Sourced by the scripts that write into the tree. Under sudo, what a root run writes there is
# handed back to the invoking account (SUDO_UID/SUDO_GID) when the script ends, so that account
# can rebuild and remove it later.
#   hand_back_at_exit PATH...   registers the paths; an EXIT trap of the script calls hand_back
# Only a path inside the source tree, or one whose nearest existing folder already belongs to
# the invoking account, is handed back: `sudo ... --dir /srv/x` leaves /srv/x's owners alone.
hand_back_paths=()
hand_back_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
hand_back_at_exit() {
  local p probe
  for p in "$@"; do
    case $p in
      "$hand_back_tree"/*) hand_back_paths+=("$p"); continue ;;
    esac
    probe=$p
    while [ ! -e "$probe" ] && [ "$probe" != / ]; do probe=$(dirname "$probe"); done
    [ "$(stat -c %u "$probe" 2>/dev/null)" != "${SUDO_UID:-x}" ] || hand_back_paths+=("$p")
  done
}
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
