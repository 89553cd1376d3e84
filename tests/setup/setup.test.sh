#!/usr/bin/env bash
# scripts/setup against stub dpkg-query, apt-get, sudo and npm: what a fresh or half-set-up
# machine makes of it. Usage: setup.test.sh <path to scripts/setup>
set -uo pipefail
setup=${1:?path to scripts/setup}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0

# The stubs read STUB_MISSING (not installed), STUB_UNAVAILABLE (apt-get cannot find them),
# STUB_UPDATE_FAILS, STUB_NPM_FAILS and NODE_MAJOR; they log what they were asked to $STUB_LOG.
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
rc=0
for a in "$@"; do
  case $a in -*) continue ;; esac
  if [[ " $STUB_MISSING " == *" $a "* ]]; then echo "dpkg-query: no packages found matching $a" >&2; rc=1
  else echo "$a=install ok installed"; fi
done
exit $rc
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUB_LOG"
[ "$1" = update ] && { [ -n "${STUB_UPDATE_FAILS:-}" ] && { echo "E: network down" >&2; exit 100; }; exit 0; }
for a in "$@"; do
  case $a in -*|install) continue ;; esac
  [[ " ${STUB_UNAVAILABLE:-} " == *" $a "* ]] && { echo "E: Unable to locate package $a" >&2; exit 100; }
done
exit 0
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
cat >"$work/bin/npm" <<'STUB'
#!/usr/bin/env bash
echo "npm $* in $(basename "$PWD")" >>"$STUB_LOG"
[ -n "${STUB_NPM_FAILS:-}" ] && { echo "npm ERR! network" >&2; exit 1; }
# Installing tools/node's lock gives a Node.js 20 (unless told it gives nothing).
if [ "$1" = ci ] && [ "$(basename "$PWD")" = node ] && [ -z "${STUB_NPM_NO_NODE:-}" ]; then
  mkdir -p node_modules/.bin
  printf '#!/usr/bin/env bash\ncase "$*" in *versions.node*) echo 20 ;; *--version*) echo v20.20.2 ;; esac\n' >node_modules/.bin/node
  chmod +x node_modules/.bin/node
fi
exit 0
STUB
cat >"$work/bin/node" <<'STUB'
#!/usr/bin/env bash
case "$*" in *versions.node*) echo "${NODE_MAJOR:-20}" ;; *--version*) echo "v${NODE_MAJOR:-20}.0.0" ;; esac
STUB
chmod +x "$work/bin/"*

# One case: a fresh copy of the script in a tree of its own; prints nothing, sets out/err/rc/log.
run_case() {
  local tree="$work/tree"
  rm -rf "$tree" && mkdir -p "$tree/scripts" "$tree/web" "$tree/tools/node"
  cp "$setup" "$tree/scripts/setup"
  echo '{}' >"$tree/web/package-lock.json"
  echo '{}' >"$tree/tools/node/package-lock.json"
  : >"$work/log"
  env PATH="$work/bin:$PATH" STUB_LOG="$work/log" "$@" bash "$tree/scripts/setup" >"$work/out" 2>"$work/err"
  rc=$?
  out=$(cat "$work/out"); err=$(cat "$work/err"); log=$(cat "$work/log")
}

check() { # name, condition (a shell test), what was seen
  if eval "$2"; then passes=$((passes + 1)); echo "ok - $1"
  else failures=$((failures + 1)); echo "not ok - $1"; echo "  rc=$rc"; echo "  stdout: $out"; echo "  stderr: $err"; echo "  stub log: $log"; fi
}

run_case STUB_MISSING="libsodium-dev sox"
check "some packages missing: exactly those are installed and it exits 0" \
  '[ $rc = 0 ] && grep -qx "apt-get update -qq" <<<"$log" && grep -qx "apt-get install -y -qq --no-install-recommends libsodium-dev sox" <<<"$log" && [ "$(grep -c "apt-get install" <<<"$log")" = 1 ]'
check "the npm folders are installed from their lock files" 'grep -qx "npm ci --no-audit --no-fund --loglevel=error in web" <<<"$log"'

run_case STUB_MISSING=""
check "nothing missing: apt-get is not called" '[ $rc = 0 ] && ! grep -q apt-get <<<"$log"'

run_case STUB_MISSING="sox espeak-ng xvfb" STUB_UNAVAILABLE="espeak-ng"
check "a package that cannot be installed: it fails naming that package only" \
  '[ $rc != 0 ] && grep -q "setup: cannot install espeak-ng " <<<"$err" && ! grep -q "cannot install.*sox" <<<"$err"'

run_case STUB_MISSING="sox" STUB_UPDATE_FAILS=1
check "apt-get update fails: it says so and names what was to be installed" \
  '[ $rc != 0 ] && grep -q "setup: apt-get update failed.*sox" <<<"$err"'

run_case STUB_MISSING="" STUB_NPM_FAILS=1
check "npm ci fails: it names the folder" '[ $rc != 0 ] && grep -q "setup: npm ci in web failed" <<<"$err"'

# Debian 12's own Node.js is 18: Node.js 20 comes from tools/node's lock file and is used
# for the npm folders after it.
run_case STUB_MISSING="" NODE_MAJOR=18
check "an old Node.js: Node.js 20 is installed from tools/node's lock, then the npm folders" \
  '[ $rc = 0 ] && [ "$(grep "^npm ci" <<<"$log" | sed "s/.* in //" | tr "\n" " ")" = "node web " ] && [ -x "$work/tree/tools/node/node_modules/.bin/node" ]'

run_case STUB_MISSING="" NODE_MAJOR=18 STUB_NPM_FAILS=1
check "an old Node.js and Node.js 20 cannot be fetched: it says so" \
  '[ $rc != 0 ] && grep -q "setup: npm ci in tools/node failed.*Node.js 20 could not be installed" <<<"$err" && ! grep -q "in web" <<<"$log"'

run_case STUB_MISSING="" NODE_MAJOR=18 STUB_NPM_NO_NODE=1
check "an old Node.js and nothing better after the install: it says which version is needed and which was found" \
  '[ $rc != 0 ] && grep -q "setup: Node.js 20 or newer is needed, found v18.0.0" <<<"$err"'

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
