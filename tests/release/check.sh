#!/usr/bin/env bash
# Checks of the release configuration, against a release executable and the test build's
# executable (the control that shows each check can fail):
#   tests/release/check.sh <release nuvra-desktop> <test-build nuvra-desktop>
# Prints one line per check and ends with "RELEASE <passed> <failed>".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
release=${1:?usage: check.sh <release executable> <test-build executable>}
testbuild=${2:?usage: check.sh <release executable> <test-build executable>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() { # name, then the command that must succeed
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out" | tail -n 20
  fi
}

# The switches and machinery of test builds; none may be in what users run.
test_switches=(NUVRA_TEST_HOOKS NUVRA_TEST_PAGE_SCRIPT NUVRA_TEST_CONFIG_OVERRIDE NUVRA_TEST_CA_FILE NUVRA_TEST_PKEXEC
  NUVRA_TEST_MIC_AUTH NUVRA_TEST_NOTES NUVRA_AUDIO_INPUT NUVRA_DEVTOOLS nuvra-test --automation)
strings -a -n 6 "$release" >"$work/release.strings"
strings -a -n 6 "$testbuild" >"$work/test.strings"
holds_none() { # strings file; fails naming every switch found
  local found=0
  for s in "${test_switches[@]}"; do
    if grep -qF -- "$s" "$1"; then echo "holds $s"; found=1; fi
  done
  [ $found -eq 0 ]
}
holds_all() {
  local missing=0
  for s in "${test_switches[@]}"; do grep -qF -- "$s" "$1" || { echo "lacks $s"; missing=1; }; done
  [ $missing -eq 0 ]
}
check "the test build holds every test switch (control)" holds_all "$work/test.strings"
check "the release executable holds no test switch" holds_none "$work/release.strings"
# The deployment it was built for (RELEASE_DEPLOYMENT, default local-release, as scripts/test
# builds it): its service origin is compiled in.
deployment=${RELEASE_DEPLOYMENT:-local-release}
api_origin=$(node "$root/tools/deployment/get.mjs" "$deployment" apiOrigin)
check "the release executable is built for its deployment's service ($deployment)" \
  sh -c "[ -n '$api_origin' ] && grep -qF '$api_origin' '$work/release.strings'"
check "the production deployment as committed is refused for a release (placeholders)" \
  sh -c "! node '$root/tools/deployment/get.mjs' --release production name 2>&1 && node '$root/tools/deployment/get.mjs' --release production name 2>&1 | grep -q 'updaterPubkey: the placeholder key'"

# The configuration override: the test build stops on it (exit 101 naming the override);
# the release build never reads it and goes on to open its window (which fails here: no
# display is passed on).
printf '{"version":"not-a-version"}' >"$work/override.json"
run_with_override() { # executable; prints its exit status and standard error
  mkdir -p "$work/rt"
  env -i PATH="$PATH" HOME="$work" XDG_RUNTIME_DIR="$work/rt" XDG_DATA_HOME="$work/data" \
    NUVRA_TEST_CONFIG_OVERRIDE="$work/override.json" NUVRA_TEST_HOOKS=1 NUVRA_TEST_CA_FILE="$work/none.pem" \
    timeout 20 "$1" 2>&1
  echo "exit $?"
}
run_with_override "$testbuild" >"$work/test.run"
run_with_override "$release" >"$work/release.run"
check "the test build stops on NUVRA_TEST_CONFIG_OVERRIDE (control)" grep -q 'not-a-version' "$work/test.run"
check "the release build ignores NUVRA_TEST_CONFIG_OVERRIDE" sh -c "cat '$work/release.run'; ! grep -qi 'override\|not-a-version' '$work/release.run' && grep -q 'cannot open display' '$work/release.run'"

# The update archive: the executable alone, as the updater installs it.
cp "$release" "$work/nuvra-desktop"
archive=$("$root/scripts/package-update" "$work/nuvra-desktop")
archive_holds_the_executable() {
  [ "$(tar -tzf "$archive")" = "nuvra-desktop" ] || { tar -tvzf "$archive"; return 1; }
  tar -tvzf "$archive" | grep -q '^-rwxr-xr-x 0/0 ' || { tar -tvzf "$archive"; return 1; }
  mkdir -p "$work/unpacked" && tar -xzf "$archive" -C "$work/unpacked" && cmp "$work/unpacked/nuvra-desktop" "$release"
}
check "the update archive holds the executable alone, mode 0755" archive_holds_the_executable
check "the update archive is reproducible" sh -c "a=\$(sha256sum < '$archive'); '$root/scripts/package-update' '$work/nuvra-desktop' >/dev/null; [ \"\$a\" = \"\$(sha256sum < '$archive')\" ]"

# Signing: a key given at release time, checked against the key the updater trusts.
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null 2>&1
pubkey=$(base64 -w0 "$work/release.pub")
check "an archive signed with the trusted key verifies" sh -c "NUVRA_DEPLOYMENT_UPDATER_PUBKEY='$pubkey' '$root/scripts/sign-update' '$archive' --key '$work/release.key' \
  && minisign -V -p '$work/release.pub' -m '$archive' -x '$archive.sig'"
check "a key the updater does not trust is refused" sh -c "! NUVRA_DEPLOYMENT_UPDATER_PUBKEY= '$root/scripts/sign-update' '$archive' --key '$work/release.key' 2>/dev/null \
  && ! '$root/scripts/sign-update' '$archive' --key '$work/release.key' && [ ! -e '$archive.sig' ]"
inside="$root/build-release-check/release-check.key"
mkdir -p "$(dirname "$inside")" && cp "$work/release.key" "$inside"
check "a key inside the repository is refused" sh -c "NUVRA_DEPLOYMENT_UPDATER_PUBKEY='$pubkey' '$root/scripts/sign-update' '$archive' --key '$inside' 2>&1 | grep -q 'inside the repository'; [ ! -e '$archive.sig' ]"
rm -f "$inside"

# The Debian package of the release executable, as scripts/release makes it, checked as
# Debian's own tools check a package; what they say is printed whole.
version=$(node -p 'require(process.argv[1]).version' "$root/config/app.conf.json")
deb=$(NUVRA_DEPLOYMENT=$deployment NUVRA_DEB_COMPRESSION=gzip "$root/scripts/package-deb" "$work/nuvra-desktop" 2>"$work/deb.err") || cat "$work/deb.err"
check "the package is written beside the executable as nuvra-desktop_<version>_amd64.deb" test "${deb:-none}" = "$work/nuvra-desktop_${version}_amd64.deb"
"$root/scripts/check-deb" "$deb" >"$work/check-deb.out" 2>&1
deb_checked=$?
sed 's/^/     /' "$work/check-deb.out"
check "lintian (no error, no warning left), desktop-file-validate and appstreamcli pass on the package" test "$deb_checked" = 0
echo "     Depends: $(dpkg-deb -f "$deb" Depends)"
check "its Depends are what the executable links (dpkg-shlibdeps), with versions" \
  sh -c "dpkg-deb -f '$deb' Depends | grep -q 'libwebkit2gtk-4.1-0 (>= ' && dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>= '"
echo "     Recommends: $(dpkg-deb -f "$deb" Recommends)"
check "it recommends a Secret Service provider, the desktop's own first" \
  sh -c "dpkg-deb -f '$deb' Recommends | grep -qx 'gnome-keyring | libkf5wallet-bin | keepassxc'"
package_holds() {
  dpkg-deb -c "$deb" >"$work/deb.list" || return 1
  for f in ./usr/bin/nuvra-desktop ./usr/share/applications/app.mynuvra.desktop.desktop ./usr/share/metainfo/app.mynuvra.desktop.metainfo.xml \
    ./usr/share/doc/nuvra-desktop/copyright ./usr/share/doc/nuvra-desktop/changelog.gz; do
    grep -q " $f\$" "$work/deb.list" || { echo "lacks $f"; return 1; }
  done
  for size in 16 24 32 48 64 128 256 512; do
    f=./usr/share/icons/hicolor/${size}x${size}/apps/app.mynuvra.desktop.png
    grep -q " $f\$" "$work/deb.list" || { echo "lacks $f"; return 1; }
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/metainfo/app.mynuvra.desktop.metainfo.xml | grep -q "<release version=\"$version\"" || { echo "metainfo lacks release $version"; return 1; }
}
check "the package holds the executable, launcher, metainfo of this version, icons at 16 to 512 px, copyright and changelog" package_holds
check "the package is signed for its own manifest entry" sh -c "NUVRA_DEPLOYMENT_UPDATER_PUBKEY='$pubkey' '$root/scripts/sign-update' '$deb' --key '$work/release.key' >/dev/null \
  && minisign -V -p '$work/release.pub' -m '$deb' -x '$deb.sig' | grep -qx 'Trusted comment: nuvra-desktop $version linux-x86_64-deb'"

echo "RELEASE $passed $failed"
[ $failed -eq 0 ]
