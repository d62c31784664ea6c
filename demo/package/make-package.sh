#!/bin/sh
# Builds a flat component package of the application bundle APP with the package build tool
# (package-builder component): PackageInfo, Payload (the bundle as a gzip'd odc cpio archive,
# stored as it is) and Scripts (the preinstall and postinstall scripts found in SCRIPTS_DIR).
# SCRIPTS_DIR "-" or "" means none: then the package has no Scripts member and PackageInfo
# lists no scripts. The tool is $PACKAGE_BUILDER, else the build's bin/package-builder.
# Extra arguments go to the tool (e.g. --sign KEY.pem --certificate CERT.pem).
#
#   make-package.sh APP SCRIPTS_DIR IDENTIFIER VERSION INSTALL_LOCATION WORK_DIR OUTPUT [OPTION ...]
set -eu
app=$1 scripts=$2 identifier=$3 version=$4 location=$5 work=$6 out=$7
shift 7
builder=${PACKAGE_BUILDER:-$(dirname "$0")/../../build/bin/package-builder}

rm -rf "$work"
mkdir -p "$work/root" "$work/scripts"
cp -R -p "$app" "$work/root/"
with_scripts=""
if [ -n "$scripts" ] && [ "$scripts" != "-" ]; then
  for s in preinstall postinstall; do
    [ -e "$scripts/$s" ] || continue
    cp "$scripts/$s" "$work/scripts/$s"
    chmod 0755 "$work/scripts/$s"
    with_scripts=yes
  done
fi

if [ -n "$with_scripts" ]; then
  "$builder" component --root "$work/root" --identifier "$identifier" --version "$version" \
    --install-location "$location" --scripts "$work/scripts" "$@" "$out"
else
  "$builder" component --root "$work/root" --identifier "$identifier" --version "$version" \
    --install-location "$location" "$@" "$out"
fi
