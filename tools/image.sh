#!/usr/bin/env bash
# Builds the OCI image ostrel:<version> from the project's Debian package on a minimal Debian 12 root made
# from Debian's own packages: no base image is pulled, so it builds where no image registry is reachable.
#
#   tools/image.sh [--arch ARCH] [--deb FILE] [--tag NAME] [--output FILE]
#
#   --arch ARCH    Debian architecture of the image (default: this machine's)
#   --deb FILE     the agent's package (default: build it here with `cmake --build build --target package`;
#                  required for a foreign ARCH)
#   --tag NAME     image name (default: localhost/ostrel:<version>, with -ARCH appended for a foreign ARCH)
#   --output FILE  also write the image as an OCI archive (podman load -i FILE, or push it with skopeo)
#
# The root holds the agent, the libraries its package depends on, the CA certificates and the diagnostics'
# ping, nc and dig (the package's dependencies), plus dash for the entrypoint; packages are unpacked without
# their maintainer scripts and without documentation. The image runs as user 10001 and writes only to its
# volumes: /var/lib/ostrel (the result spool), /var/cache/ostrel (stored files), /run/ostrel and /tmp.
# Packages once downloaded are kept in OSTREL_IMAGE_CACHE (default /var/cache/ostrel-image) for the next
# build. Needs root, mmdebstrap, buildah and podman (all from Debian).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSTREL_BUILD_DIR:-"$root/build"}
cache=${OSTREL_IMAGE_CACHE:-/var/cache/ostrel-image}
host_arch=$(dpkg --print-architecture)
arch=$host_arch deb="" tag="" output=""
uid=10001

usage() { sed -n '2,19s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?}; shift 2 ;;
    --arch=*) arch=${1#*=}; shift ;;
    --deb) deb=${2:?}; shift 2 ;;
    --deb=*) deb=${1#*=}; shift ;;
    --tag) tag=${2:?}; shift 2 ;;
    --tag=*) tag=${1#*=}; shift ;;
    --output) output=${2:?}; shift 2 ;;
    --output=*) output=${1#*=}; shift ;;
    *) usage ;;
  esac
done
fail() { echo "image: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "must run as root (mmdebstrap unpacks as root, buildah writes root's image store)"
for tool in mmdebstrap buildah podman setcap; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install mmdebstrap buildah podman libcap2-bin)"
done

if [ -z "$deb" ]; then
  [ "$arch" = "$host_arch" ] || fail "--arch $arch needs --deb FILE (a package built for $arch)"
  [ -f "$build/CMakeCache.txt" ] || "$root/tools/setup.sh" "$build"
  rm -f "$build"/ostrel_*.deb
  cmake --build "$build" --target package >"$build/image-package.log" 2>&1 ||
    { tail -20 "$build/image-package.log"; fail "cmake --build $build --target package"; }
  deb=$(ls "$build"/ostrel_*_"$arch".deb)
fi
deb=$(realpath "$deb")
[ -f "$deb" ] || fail "no such package: $deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not built for $arch"
version=$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')
if [ -z "$tag" ]; then
  tag=localhost/ostrel:$version
  [ "$arch" = "$host_arch" ] || tag=$tag-$arch
fi
start=$(date +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-image-XXXXXX")
ctr=""
cleanup() {
  [ -z "$ctr" ] || buildah rm "$ctr" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The root: the package and what it depends on, unpacked. Downloads come from and go back to the cache,
# which afterwards holds exactly this build's packages.
echo "-- root file system for $arch from $(basename "$deb")"
mkdir -p "$cache/$arch"
rm -rf "$cache/$arch.new" && mkdir "$cache/$arch.new"
rootfs=$work/root
# apt hands the package's path to dpkg inside the new root, so it is copied there under the same path.
cp "$deb" "$work/$(basename "$deb")"
deb=$work/$(basename "$deb")
mmdebstrap --variant=extract --architectures="$arch" --include="$deb" --include=dash,ca-certificates \
  --skip=download/empty --skip=essential/unlink \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in $cache/$arch /var/cache/apt/archives/" \
  --setup-hook="mkdir -p \"\$1$work\" && cp $deb \"\$1$deb\"" \
  --extract-hook="sync-out /var/cache/apt/archives $cache/$arch.new" \
  bookworm "$rootfs" >"$work/mmdebstrap.log" 2>&1 || { cat "$work/mmdebstrap.log"; fail "mmdebstrap"; }
rm -rf "$cache/$arch" && mv "$cache/$arch.new" "$cache/$arch"
rm -f "$cache/$arch"/lock "$cache/$arch"/ostrel_*.deb; rm -rf "$cache/$arch"/partial
grep -E '^I: success' "$work/mmdebstrap.log" || true

# What only maintainer scripts, package tools or readers of documentation use goes; nothing in the image
# ever installs a package or converts a character set.
echo "-- trimming"
rm -rf "$rootfs"/usr/share/{doc,man,info,locale,lintian,bash-completion,debconf,gdb,pixmaps,perl5,menu} \
  "$rootfs"/usr/bin/debconf* "$rootfs"/usr/sbin/dpkg-* "$rootfs"/var/cache/debconf "$rootfs"/var/lib/apt \
  "$rootfs"/var/cache/apt "$rootfs"/var/log/* "$rootfs"/etc/default/ostrel "$rootfs"/lib/systemd \
  "$rootfs"/usr/lib/systemd "$rootfs"/usr/lib/*-linux-gnu*/gconv "$rootfs"/usr/share/ca-certificates.new

# What the maintainer scripts would have done, done for the image: the CA bundle that
# update-ca-certificates writes, the nc alternative, the agent's user and its writable directories.
cat "$rootfs"/usr/share/ca-certificates/mozilla/*.crt >"$rootfs/etc/ssl/certs/ca-certificates.crt"
# Each root also on its own under its hashed name, as update-ca-certificates leaves them: the agent then
# reads a root when a handshake needs it instead of holding the whole bundle in memory.
for crt in "$rootfs"/usr/share/ca-certificates/mozilla/*.crt; do
  cp "$crt" "$rootfs/etc/ssl/certs/$(basename "$crt" .crt).pem"
done
openssl rehash "$rootfs/etc/ssl/certs" 2>/dev/null || true  # it names the bundle, which is not one root
ls "$rootfs/etc/ssl/certs" | grep -qE '^[0-9a-f]{8}\.0$' || fail "no hashed root names in /etc/ssl/certs"
rm -rf "$rootfs"/usr/share/ca-certificates
# The first of the paths that the root holds (packages of bookworm install to /bin or /usr/bin).
in_root() { local p; for p; do [ -e "$rootfs/$p" ] && { echo "$p"; return; }; done; }
nc_bin=$(in_root bin/nc.openbsd usr/bin/nc.openbsd)
[ -n "$nc_bin" ] || fail "nc.openbsd is missing from the root"
ln -sf nc.openbsd "$rootfs/$(dirname "$nc_bin")/nc"
cat >"$rootfs/etc/passwd" <<EOF
root:x:0:0:root:/root:/usr/sbin/nologin
ostrel:x:$uid:$uid:Ostrel agent:/var/lib/ostrel:/usr/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
cat >"$rootfs/etc/group" <<EOF
root:x:0:
ostrel:x:$uid:
nogroup:x:65534:
EOF
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$rootfs/etc/nsswitch.conf"
for d in var/lib/ostrel var/lib/ostrel/spool var/cache/ostrel run/ostrel; do
  install -d -m 0700 -o "$uid" -g "$uid" "$rootfs/$d"
done
rm -rf "${rootfs:?}"/tmp/* && chmod 1777 "$rootfs/tmp"
# The image's configuration holds no secret (the token comes from the environment), so the agent's user
# reads it.
chmod 0644 "$rootfs/etc/ostrel/ostrel.conf"
install -D -m 0755 "$root/deploy/image/entrypoint" "$rootfs/usr/lib/ostrel/entrypoint"
# Where the pod may not set net.ipv4.ping_group_range, ping falls back to a raw socket, which the
# NET_RAW capability added to the container allows; the file capability lets the non-root user use it.
ping_bin=$(in_root bin/ping usr/bin/ping)
setcap cap_net_raw+p "$rootfs/$ping_bin"

if [ "$arch" = "$host_arch" ]; then
  chroot "$rootfs" /usr/bin/ostrel --version >/dev/null || fail "the agent does not start in the new root"
  for tool in ping nc dig; do chroot "$rootfs" /bin/sh -c "command -v $tool" >/dev/null || fail "$tool missing"; done
fi

echo "-- image $tag"
tar --xattrs --xattrs-include='security.capability' --numeric-owner -C "$rootfs" -cf "$work/root.tar" .
ctr=$(buildah from scratch)
buildah add "$ctr" "$work/root.tar" / >/dev/null
buildah config --arch "$arch" --os linux --user "$uid:$uid" --workingdir /var/lib/ostrel \
  --env PATH=/usr/sbin:/usr/bin:/sbin:/bin --entrypoint '["/usr/lib/ostrel/entrypoint"]' --cmd '[]' \
  --stop-signal SIGTERM --port 9464/tcp \
  --volume /var/lib/ostrel --volume /var/cache/ostrel --volume /run/ostrel --volume /tmp \
  --label org.opencontainers.image.title=ostrel --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="Ostrel remote test agent for Tessvale" "$ctr"
previous=$(podman image inspect --format '{{.Id}}' "$tag" 2>/dev/null || true)
buildah commit --quiet --rm "$ctr" "$tag" >/dev/null
ctr=""
# The image this tag named before, unless a container still uses it.
if [ -n "$previous" ] && [ "$previous" != "$(podman image inspect --format '{{.Id}}' "$tag")" ]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
if [ -n "$output" ]; then
  rm -f "$output"
  podman save --quiet --format oci-archive -o "$output" "$tag"
  echo "wrote $output"
fi
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "image $tag ($arch): $((size / 1000000)) MB, built in $(( $(date +%s) - start ))s"
