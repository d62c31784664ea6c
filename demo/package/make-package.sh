#!/bin/sh
# Builds a flat component package: PackageInfo, Payload (the application bundle as a
# gzip'd odc cpio archive) and Scripts (the preinstall and postinstall scripts found in
# SCRIPTS_DIR), in a xar archive. SCRIPTS_DIR "-" or "" means none: then the package has no
# Scripts member and PackageInfo lists no scripts.
#
#   make-package.sh APP SCRIPTS_DIR IDENTIFIER VERSION INSTALL_LOCATION WORK_DIR OUTPUT
set -eu
app=$1 scripts=$2 identifier=$3 version=$4 location=$5 work=$6 out=$7

rm -rf "$work"
mkdir -p "$work/root" "$work/scripts" "$work/flat"
cp -R -p "$app" "$work/root/"
listed=""
if [ -n "$scripts" ] && [ "$scripts" != "-" ]; then
  for s in preinstall postinstall; do
    [ -e "$scripts/$s" ] || continue
    cp "$scripts/$s" "$work/scripts/$s"
    chmod 0755 "$work/scripts/$s"
    listed="$listed $s"
  done
fi

# odc holds 18 bits of an inode number: renumbered, so that large trees get no false hard links.
(cd "$work/root" && find . | LC_ALL=C sort | cpio -o -H odc --renumber-inodes --quiet) | gzip -n -9 >"$work/flat/Payload"
members="PackageInfo Payload"
if [ -n "$listed" ]; then
  (cd "$work/scripts" && find . | LC_ALL=C sort | cpio -o -H odc --quiet) | gzip -n -9 >"$work/flat/Scripts"
  members="$members Scripts"
fi

files=$(cd "$work/root" && find . -mindepth 1 | wc -l | tr -d ' ')
kbytes=$(du -sk "$work/root" | cut -f1)
{
  cat <<INFO
<?xml version="1.0" encoding="utf-8"?>
<pkg-info format-version="2" identifier="$identifier" version="$version" install-location="$location" auth="root">
    <payload numberOfFiles="$files" installKBytes="$kbytes"/>
INFO
  if [ -n "$listed" ]; then
    echo '    <scripts>'
    for s in $listed; do
      echo "        <$s file=\"./$s\"/>"
    done
    echo '    </scripts>'
  fi
  echo '</pkg-info>'
} >"$work/flat/PackageInfo"

# shellcheck disable=SC2086  # the member names hold no spaces
(cd "$work/flat" && bsdtar --format xar -cf "$out.part" $members)
mv "$out.part" "$out"
