#!/usr/bin/env bash
# Runs journey.mjs as root in private mount, network and process namespaces: the overlay
# it installs into, its display, its service and every process it starts end with it.
#   tests/package/run.sh [test-build executable]
set -uo pipefail
cd "$(dirname "$0")/../.."
case ",${NUVRA_ALLOW_SKIP:-}," in
  *,package,* | *,all,*) skip=1 ;;
  *) skip=0 ;;
esac
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  if [ $skip = 1 ]; then echo "skipped: the package journey needs root and mount namespaces"; echo "PACKAGE 0 0"; exit 0; fi
  echo "FAIL the package journey needs root and mount namespaces (NUVRA_ALLOW_SKIP=package skips it)"
  echo "PACKAGE 0 1"
  exit 1
fi
exec unshare --mount --propagation private --net --pid --fork --kill-child --mount-proc \
  sh -c 'ip link set lo up && ip route add default dev lo && exec "$@"' sh \
  env NUVRA_PACKAGE_NAMESPACE=1 node tests/package/journey.mjs "$@"
