#!/usr/bin/env bash
# Builds the Debian package dist/control-sender_VERSION_ARCH.deb: both programs linked to the
# system's glibc with the C++ runtime linked in, stripped, in /usr/bin, with their manual pages
# and documentation; then records its SHA-256 in dist/SHA256SUMS and prints its path. Builds of
# one commit give the same bytes whatever folder they run in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --build-only dpkg-dev
build=$root/build/deb
stage=$root/build/deb-root
dist=$root/dist

# Time stamps from the last commit, and dist/SHA256SUMS.
source "$root/scripts/release-files.sh"

# Debian's hardening flags, and no folder of this build left in the programs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags+=" -ffile-prefix-map=$root=. -ffile-prefix-map=$build=."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCONTROL_SENDER_LINK=system-libc \
  -DCONTROL_SENDER_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
changelog_version=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version)
if [ "$version" != "$changelog_version" ]; then
  echo "packaging/changelog is at $changelog_version, the project at $version" >&2
  exit 1
fi

rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" >/dev/null
doc=$stage/usr/share/doc/control-sender
for program in "$stage"/usr/bin/*; do
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$program"
done
gzip -9n "$stage"/usr/share/man/man1/*.1
gzip -9n <"$root/packaging/changelog" >"$doc/changelog.gz"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage"/usr/bin/*

# dpkg-shlibdeps and dpkg-gencontrol read a debian/ folder: the package's control file and
# changelog, and what they work out between them.
control=$build/control-files
rm -rf "$control"
mkdir -p "$control/debian" "$stage/DEBIAN"
cp "$root/packaging/control" "$root/packaging/changelog" "$control/debian/"
(
  cd "$control"
  dpkg-shlibdeps -Tdebian/substvars "$stage"/usr/bin/*
  dpkg-gencontrol -P"$stage" -Tdebian/substvars
)
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage"/DEBIAN/*
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

architecture=$(dpkg-architecture -q DEB_HOST_ARCH)
package=control-sender_${version}_${architecture}.deb
mkdir -p "$dist"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$dist/$package" >/dev/null
record_checksums "$package"
echo "$dist/$package"
