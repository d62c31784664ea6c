#!/bin/sh
# Builds a flat component package: PackageInfo, Payload (the application bundle as a
# gzip'd odc cpio archive) and Scripts (preinstall, postinstall), in a xar archive.
#
#   make-package.sh APP SCRIPTS_DIR IDENTIFIER VERSION INSTALL_LOCATION WORK_DIR OUTPUT
set -eu
app=$1 scripts=$2 identifier=$3 version=$4 location=$5 work=$6 out=$7

rm -rf "$work"
mkdir -p "$work/root" "$work/scripts" "$work/flat"
cp -R -p "$app" "$work/root/"
for s in preinstall postinstall; do
  cp "$scripts/$s" "$work/scripts/$s"
  chmod 0755 "$work/scripts/$s"
done

(cd "$work/root" && find . | LC_ALL=C sort | cpio -o -H odc --quiet) | gzip -n -9 >"$work/flat/Payload"
(cd "$work/scripts" && find . | LC_ALL=C sort | cpio -o -H odc --quiet) | gzip -n -9 >"$work/flat/Scripts"

files=$(cd "$work/root" && find . -mindepth 1 | wc -l | tr -d ' ')
kbytes=$(du -sk "$work/root" | cut -f1)
cat >"$work/flat/PackageInfo" <<INFO
<?xml version="1.0" encoding="utf-8"?>
<pkg-info format-version="2" identifier="$identifier" version="$version" install-location="$location" auth="root">
    <payload numberOfFiles="$files" installKBytes="$kbytes"/>
    <scripts>
        <preinstall file="./preinstall"/>
        <postinstall file="./postinstall"/>
    </scripts>
</pkg-info>
INFO

(cd "$work/flat" && bsdtar --format xar -cf "$out.part" PackageInfo Payload Scripts)
mv "$out.part" "$out"
