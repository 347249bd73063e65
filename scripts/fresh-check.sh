#!/usr/bin/env bash
# Checks that the README's set-up works on a fresh Debian 12 machine: makes a
# clean Debian 12 root (debootstrap, minbase), copies a clean clone of this
# repository's HEAD into it and runs there, as root, the README's test command
# and then its main-job command, each as the README's Set-up block writes it.
# On a failure it says which command failed, prints the end of its output and
# exits non-zero.
#
# Run it as root whenever a change touches set-up, CMake or a dependency. The
# base root is cached as a tarball in $NRV_FRESH_CHECK_CACHE (default
# /var/cache/nrv-fresh-check) and unpacked into a new scratch root each run;
# downloaded Debian packages are kept there too. Delete that folder to start
# from nothing. Only the committed state is checked, not the working tree.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: run as root (debootstrap, mount and chroot need it)" >&2
  exit 2
fi

# Everything below runs in a mount namespace of its own: the mounts made for the
# root never show outside it and go away with it, whatever ends the script.
if [ -z "${NRV_FRESH_CHECK_NAMESPACE:-}" ]; then
  NRV_FRESH_CHECK_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${NRV_FRESH_CHECK_CACHE:-/var/cache/nrv-fresh-check}
suite=bookworm
base_tar=$cache/base-$suite-minbase.tar
root=$cache/run/root
logs=$cache/logs
started=$SECONDS

say() { echo "fresh-check: $*"; }

# The README's Set-up block: exactly two commands, the one whose comment says
# "the main job" and the test command.
readme_commands() {
  awk '/^## Set-up/ { section = 1; next }
       section && /^## / { exit }
       section && /^```/ { if (block) exit; block = 1; next }
       block && /^[^ #]/ { print }' "$repo/README.md"
}
main_cmd="" test_cmd="" count=0
while IFS= read -r line; do
  count=$((count + 1))
  cmd=${line%%#*}
  cmd=${cmd%"${cmd##*[! ]}"}
  case $line in
    *"#"*"the main job"*) main_cmd=$cmd ;;
    *) test_cmd=$cmd ;;
  esac
done < <(readme_commands)
if [ "$count" -ne 2 ] || [ -z "$main_cmd" ] || [ -z "$test_cmd" ]; then
  say "README.md's Set-up block should hold two commands, one marked \"the main job\"; found $count" >&2
  exit 2
fi

if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

mkdir -p "$cache/run" "$cache/archives" "$logs"
exec 9>"$cache/lock"
if ! flock -n 9; then
  say "another fresh check is using $cache" >&2
  exit 2
fi

mounts=()
mounted_under() { # prints the mount points at or under $1
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo
}
remove_root() {
  [ -d "$root" ] || return 0
  if [ -n "$(mounted_under "$root")" ]; then
    say "something is still mounted under $root; left in place:" >&2
    mounted_under "$root" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
cleanup() {
  # Processes left running inside the root (a server a test started) are ended
  # first, by process id, so that the mounts can go.
  local pid pids=()
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && pids+=("${pid#/proc/}")
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    sleep 2
    kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  mounts=()
  # Packages downloaded in the root are kept for the next run.
  if [ -d "$root/var/cache/apt/archives" ]; then
    find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' \
      -exec cp -l -n -t "$cache/archives" {} + 2>/dev/null || true
  fi
  remove_root || true
}
trap cleanup EXIT
trap 'say "stopped: \`$BASH_COMMAND\` failed (line $LINENO)" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# The base root, made once.
if [ ! -e "$base_tar" ]; then
  say "making the base Debian 12 root (debootstrap --variant=minbase $suite)"
  t=$SECONDS
  rm -rf --one-file-system "$cache/base"
  if ! debootstrap --variant=minbase "$suite" "$cache/base" >"$logs/debootstrap.log" 2>&1; then
    say "debootstrap failed; the end of its output:" >&2
    tail -n 30 "$logs/debootstrap.log" >&2
    exit 1
  fi
  find "$cache/base/var/cache/apt/archives" -name '*.deb' -delete
  tar --numeric-owner -C "$cache/base" -cf "$base_tar.tmp" .
  mv "$base_tar.tmp" "$base_tar"
  rm -rf --one-file-system "$cache/base"
  say "base root made in $((SECONDS - t)) s"
fi

# A scratch root from the pristine base.
remove_root
mkdir -p "$root"
tar --numeric-owner -C "$root" -xpf "$base_tar"

# Reach the package registries as this machine does: its apt sources and
# network settings, name resolution and proxies.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root$f"
done
for f in /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q 'Acquire::' "$f" && cp "$f" "$root/etc/apt/apt.conf.d/"
done
for d in /etc/apt/keyrings /etc/apt/trusted.gpg.d; do
  [ -d "$d" ] && mkdir -p "$root$d" && cp -r "$d/." "$root$d/"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp -L /etc/hosts "$root/etc/hosts"
find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -delete
find "$cache/archives" -maxdepth 1 -name '*.deb' -exec cp -l -t "$root/var/cache/apt/archives" {} +

# This machine's certificate bundle, for npm in the root. It also goes where
# Debian's ca-certificates adds local certificates, so that the bundle still
# holds them after the set-up installs that package and rebuilds it.
bundle=/etc/ssl/certs/ca-certificates.crt
extra=${NODE_EXTRA_CA_CERTS:-$bundle}
mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
cp -L "$bundle" "$root$bundle"
cp -L "$bundle" "$root/usr/local/share/ca-certificates/this-machine.crt"
if [ "$extra" != "$bundle" ] && [ -f "$extra" ]; then
  mkdir -p "$root$(dirname "$extra")"
  cp -L "$extra" "$root$extra"
fi

# A clean clone of the committed HEAD.
head=$(git -C "$repo" rev-parse HEAD)
name=$(basename "$repo")
git clone -q --no-hardlinks "$repo" "$root/root/$name"
if [ "$(git -C "$root/root/$name" rev-parse HEAD)" != "$head" ]; then
  git -C "$root/root/$name" checkout -q --detach "$head"
fi
say "checking $(git -C "$repo" log -1 --format='%h %s' "$head")"

mount -t proc proc "$root/proc"
mounts+=("$root/proc")
mount --bind /dev "$root/dev"
mounts+=("$root/dev")
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
mounts+=("$root/dev/shm")
mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$root/tmp"
mounts+=("$root/tmp")

environment=(HOME=/root LANG=C.UTF-8 TERM=dumb
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  NODE_EXTRA_CA_CERTS="$extra")
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!v:-}" ] && environment+=("$v=${!v}")
done

run_in_root() { # label, command
  local log=$logs/$1.log t=$SECONDS rc=0
  say "running \`$2\` in the root (output also in $log)"
  chroot "$root" /usr/bin/env -i "${environment[@]}" /bin/bash -c "cd /root/$name && $2" \
    </dev/null 9>&- 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo
    say "FAILED: \`$2\` exited with status $rc after $((SECONDS - t)) s; the end of its output:"
    tail -n 40 "$log" | sed 's/^/  | /'
    exit 1
  fi
  say "\`$2\` passed in $((SECONDS - t)) s"
}

run_in_root test "$test_cmd"
run_in_root main-job "$main_cmd"
say "passed: both README commands on a fresh Debian 12 root, in $((SECONDS - started)) s"
