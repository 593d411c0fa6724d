#!/usr/bin/env bash
# Runs a command with a trust store of its own: in a private mount namespace, copies of
# /etc/ssl/certs and /usr/local/share/ca-certificates are mounted over the originals, so the
# throw-away test CA a run installs (and removes) never changes the machine's store, and runs side
# by side never see each other's CAs. Where a private mount namespace is refused (not root, or a
# container without the right), the command runs as it is, against the system store (the test CA
# script then serialises its changes with a lock).
#   private-trust-store.sh COMMAND [ARG...]
set -euo pipefail
if [[ -n "${LUNARO_PRIVATE_TRUST_STORE:-}" ]]; then exec "$@"; fi
probe() { unshare --mount --propagation private sh -c 'mount --bind /etc/ssl/certs /etc/ssl/certs' 2>/dev/null; }
if ! probe; then
  echo "private-trust-store.sh: no private mount namespace here; using the system trust store" >&2
  exec "$@"
fi
export LUNARO_PRIVATE_TRUST_STORE=1
copies="$(mktemp -d /tmp/lunaro-truststore.XXXXXX)"
set +e
unshare --mount --propagation private bash -c '
  set -euo pipefail
  copies="$1"; shift
  # The machine'"'"'s own store stays visible under the copies, for tests that check it is untouched.
  mkdir -p "$copies/machine"; mount --bind /etc/ssl/certs "$copies/machine"
  export LUNARO_MACHINE_TRUST_STORE="$copies/machine"
  export LUNARO_TEST_CA_LOCK="$copies/ca.lock"
  n=0
  for d in /etc/ssl/certs /usr/local/share/ca-certificates; do
    n=$((n + 1)); mkdir -p "$copies/$n"; cp -a "$d/." "$copies/$n/"; mount --bind "$copies/$n" "$d"
  done
  exec "$@"' private-trust-store "$copies" "$@"
rc=$?
rm -rf "$copies"
exit $rc
