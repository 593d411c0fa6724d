#!/usr/bin/env bash
# Runs a command on a network of the test's own that stands for a desktop with a public address,
# in network namespaces that reach nothing outside them:
#   this machine   (the command's namespace)  loopback, and m0 holding 6.6.6.6/24 and 2001:4860::6/64
#   the neighbour  (a host on the same link)  n0 holding 6.6.6.7/24 and 2001:4860::7/64, and on
#                  its loopback 7.7.7.7 and 2001:4860:1::7: a host beyond the machine's networks,
#                  which the machine reaches through the neighbour as its router
# No other address has a route, so a connection anywhere else fails at once.
# LUNARO_TEST_NEIGHBOUR names the neighbour's namespace (for `nsenter --net=`). Where no network
# namespace can be made (not root), the command does not run and the script ends with 77, the
# tests' code for skipped.
#   public-network.sh COMMAND [ARG...]
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: public-network.sh COMMAND [ARG...]" >&2
  exit 2
fi

if [[ "$1" != --inside ]]; then
  if ! unshare --net true 2>/dev/null; then
    echo "public-network.sh: skipped: no network namespace can be made here (it needs root)" >&2
    exit 77
  fi
  exec unshare --net "$0" --inside "$@"
fi
shift

ip link set lo up
# The neighbour: a process of its own in a second namespace, kept until the command ends (or this
# script does, however it ends).
unshare --net setpriv --pdeathsig KILL sleep infinity &
neighbour=$!
trap 'kill "$neighbour" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [[ "$(readlink "/proc/$neighbour/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]] && break
  sleep 0.01
done
[[ "$(readlink "/proc/$neighbour/ns/net")" != "$(readlink /proc/self/ns/net)" ]] ||
  { echo "public-network.sh: the neighbour's namespace did not appear" >&2; exit 1; }
ip link add m0 type veth peer name n0 netns "$neighbour"
# No duplicate address detection: an address waiting for it cannot be used for a second or two.
ip addr add 6.6.6.6/24 dev m0
ip -6 addr add 2001:4860::6/64 dev m0 nodad
ip link set m0 up
nsenter --net="/proc/$neighbour/ns/net" sh -ec '
  ip link set lo up
  ip addr add 6.6.6.7/24 dev n0
  ip -6 addr add 2001:4860::7/64 dev n0 nodad
  ip addr add 7.7.7.7/32 dev lo
  ip -6 addr add 2001:4860:1::7/128 dev lo
  ip link set n0 up'
# IPv6 neighbours known from the start: the first solicitation on a new link goes unanswered,
# which costs a second.
m0_mac="$(ip -br link show m0 | awk '{print $3}')"
n0_mac="$(nsenter --net="/proc/$neighbour/ns/net" ip -br link show n0 | awk '{print $3}')"
ip -6 neigh replace 2001:4860::7 lladdr "$n0_mac" dev m0 nud permanent
nsenter --net="/proc/$neighbour/ns/net" ip -6 neigh replace 2001:4860::6 lladdr "$m0_mac" dev n0 nud permanent
ip route add 7.7.7.7/32 via 6.6.6.7
ip -6 route add 2001:4860:1::7/128 via 2001:4860::7
export LUNARO_TEST_NEIGHBOUR="/proc/$neighbour/ns/net"
status=0
"$@" || status=$?
exit "$status"
