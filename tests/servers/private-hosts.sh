#!/usr/bin/env bash
# Runs a command where names of the test's own resolve to loopback addresses: in a private mount
# namespace, a copy of /etc/hosts with the given lines added is mounted over it, so the machine's
# file never changes and runs side by side never see each other's names. Only loopback addresses
# may be named, and, on a network of the test's own (tests/servers/public-network.sh), an address
# that an interface there holds: either reaches this machine alone. Fails when no private mount
# namespace can be made.
#   private-hosts.sh "ADDRESS NAME..." [...] -- COMMAND [ARG...]
set -euo pipefail
lines=()
while [[ $# -gt 0 && "$1" != "--" ]]; do lines+=("$1"); shift; done
if [[ $# -lt 2 ]]; then
  echo "usage: private-hosts.sh \"ADDRESS NAME\"... -- COMMAND [ARG...]" >&2
  exit 2
fi
shift
hosts="$(mktemp /tmp/lunaro-hosts.XXXXXX)"
trap 'rm -f "$hosts"' EXIT
cat /etc/hosts >"$hosts"
# An address of this network namespace's own interfaces, where the namespace is not the system's.
own_address() {
  [[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ]] &&
    ip -o addr show | awk '{print $4}' | cut -d/ -f1 | grep -qxF -- "$1"
}
for line in "${lines[@]}"; do
  case "$line" in
    127.*" "* | "::1 "*) printf '%s\n' "$line" >>"$hosts" ;;
    *" "*) own_address "${line%% *}" && printf '%s\n' "$line" >>"$hosts" ||
      { echo "private-hosts.sh: neither loopback nor this test network's own: $line" >&2; exit 2; } ;;
    *) echo "private-hosts.sh: not an address and a name: $line" >&2; exit 2 ;;
  esac
done
chmod 0644 "$hosts"
unshare --mount --propagation private bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' private-hosts "$hosts" "$@"
