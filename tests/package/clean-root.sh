#!/usr/bin/env bash
# The release package as a user gets it on a clean Debian 12: a root made by debootstrap
# from Debian's mirror (kept in the work folder and reused), copied twice; apt installs the
# package into one without its Recommends and into the other with them, from the mirror.
# In each an ordinary user starts the installed app on its own session bus under Xvfb, and
# a picture of the window is kept once it has stopped changing: without Recommends the
# sign-in page's "No keyring on this computer" notice, with them (gnome-keyring, started by
# the bus as the root has it) the plain sign-in form. Prints the package counts, sizes and
# times of each install and where the pictures are; look at them.
#
#   tests/package/clean-root.sh <release .deb> [work folder, default /var/tmp/nuvra-clean-root]
#
# Needs root, network to deb.debian.org, debootstrap, Xvfb, xdotool and ImageMagick's import.
# Not part of make test (the first root takes about two minutes to make, each install
# downloads some 100 MB).
set -euo pipefail
deb=$(realpath "${1:?usage: clean-root.sh <release .deb> [work folder]}")
work=${2:-/var/tmp/nuvra-clean-root}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
[ "$(id -u)" -eq 0 ] || { echo "clean-root: needs root" >&2; exit 1; }
for tool in debootstrap Xvfb xdotool import unshare; do
  command -v "$tool" >/dev/null || { echo "clean-root: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$work"
shots=$work/shots
mkdir -p "$shots"
app_id=app.mynuvra.desktop

if [ ! -f "$work/base/etc/debian_version" ]; then
  rm -rf "$work/base"
  start=$(date +%s)
  debootstrap --arch=amd64 bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1
  echo "debootstrap: $(( $(date +%s) - start )) s"
fi
echo "base root: Debian $(cat "$work/base/etc/debian_version"), $(chroot "$work/base" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii') packages, $(du -sh "$work/base" | cut -f1)"

# One throwaway root: a copy of the base, the package installed into it by apt.
install_into() { # <name> <apt-get options…>
  local name=$1; shift
  local r=$work/$name
  rm -rf "$r"
  cp -a "$work/base" "$r"
  cp /etc/resolv.conf "$r/etc/resolv.conf"
  cp "$deb" "$r/root/"
  local before; before=$(chroot "$r" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')
  local size_before; size_before=$(du -sm "$r" | cut -f1)
  local start; start=$(date +%s)
  unshare --mount --propagation private sh -c '
    r=$1; shift
    mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" && mount --rbind /sys "$r/sys"
    chroot "$r" apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive chroot "$r" apt-get install -y "$@"' sh "$r" "$@" "/root/$(basename "$deb")" \
    >"$work/$name-apt.log" 2>&1 || { tail -30 "$work/$name-apt.log"; exit 1; }
  local took=$(( $(date +%s) - start ))
  local after; after=$(chroot "$r" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')
  echo "$name: apt-get install $* ./$(basename "$deb"): $took s; $(grep -E 'newly installed' "$work/$name-apt.log")"
  echo "$name:   $(grep -E '^Need to get' "$work/$name-apt.log" || true); $(grep -E '^After this operation' "$work/$name-apt.log" || true)"
  echo "$name:   packages $before -> $after; root $size_before MB -> $(du -sm "$r" | cut -f1) MB"
  chroot "$r" dpkg-query -W -f='${Recommends}\n' nuvra-desktop | sed "s/^/$name:   Recommends: /"
  echo "$name:   Secret Service providers: $(chroot "$r" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' gnome-keyring libkf5wallet-bin keepassxc 2>/dev/null | awk '$1=="ii"{print $2}' | tr '\n' ' ')"
  # What a desktop session has besides the package: a session bus. Installed after the
  # figures above, which are the package's own.
  unshare --mount --propagation private sh -c '
    r=$1; mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev"
    DEBIAN_FRONTEND=noninteractive chroot "$r" apt-get install -y --no-install-recommends dbus-daemon' sh "$r" \
    >>"$work/$name-apt.log" 2>&1
  chroot "$r" useradd --create-home --shell /bin/sh ann 2>/dev/null || true
}

# The app as user ann starts it in a root, under its own Xvfb; the picture once two frames a
# second apart are the same and the window has drawn something.
shoot() { # <root name> <picture name> <display number>
  local name=$1 shot=$2 n=$3
  local r=$work/$name
  local uid; uid=$(chroot "$r" id -u ann)
  (
    set +e
    unshare --mount --propagation private --pid --fork --kill-child --mount-proc bash -c '
      r=$1 uid=$2 n=$3 shots=$4 shot=$5 app_id=$6
      mount -t proc proc "$r/proc"; mount --rbind /dev "$r/dev"; mount --rbind /sys "$r/sys"
      mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"; mount -t tmpfs -o mode=755 tmpfs "$r/run"
      mkdir -p "$r/tmp/.X11-unix" "$r/run/user/$uid"; chown "$uid:$uid" "$r/run/user/$uid"; chmod 700 "$r/run/user/$uid"
      mount -t tmpfs tmpfs /tmp
      Xvfb ":$n" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
      for i in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
      start=$(date +%s.%N)
      chroot "$r" runuser -u ann -- env -i HOME=/home/ann USER=ann LOGNAME=ann PATH=/usr/bin:/bin \
        DISPLAY=":$n" XDG_RUNTIME_DIR="/run/user/$uid" LANG=C.UTF-8 NUVRA_LOG=stderr \
        dbus-run-session -- nuvra-desktop >"$shots/$shot.log" 2>&1 &
      win=
      for i in $(seq 600); do
        win=$(DISPLAY=":$n" xdotool search --onlyvisible --class "^${app_id//./\\.}\$" 2>/dev/null | tail -1)
        [ -n "$win" ] && break; sleep 0.1
      done
      [ -n "$win" ] || { echo "no window"; exit 1; }
      prev=
      for i in $(seq 60); do
        sleep 1
        DISPLAY=":$n" import -window root "$shots/$shot.png" 2>/dev/null || continue
        cur=$(md5sum <"$shots/$shot.png")
        colours=$(identify -format "%k" "$shots/$shot.png" 2>/dev/null || echo 0)
        [ "$cur" = "$prev" ] && [ "$colours" -gt 50 ] && break
        prev=$cur
      done
      echo "window $win; picture after $(awk -v a="$start" -v b="$(date +%s.%N)" "BEGIN { printf \"%.1f\", b - a }") s"
      ps -eo comm= | grep -E "gnome-keyring|secret" | sort -u | sed "s/^/running: /"
    ' bash "$r" "$uid" "$n" "$shots" "$shot" "$app_id"
  ) | sed "s/^/$name $shot: /"
  echo "$name $shot: $shots/$shot.png"
  grep -E 'storage_|keyring' "$shots/$shot.log" | head -3 | sed "s/^/$name $shot:   log: /" || true
}

install_into without-recommends --no-install-recommends
install_into with-recommends
shoot without-recommends sign-in-no-keyring 91
shoot with-recommends sign-in-gnome-keyring 92
