#!/usr/bin/env bash
# Runs a command on a network of the test's own that stands for a desktop with a public address,
# in network namespaces that reach nothing outside them:
#   this machine   (the command's namespace)  loopback, and m0 holding
#                  6.6.6.6/24 (broadcast 6.6.6.255) and 2001:4860::6/64;
#                  6.6.5.6/32 and 2001:4860:5::6/128, their networks 6.6.5.0/24 and
#                  2001:4860:5::/64 known only as routes onto m0 (an address by DHCPv6, its prefix
#                  by router advertisement);
#                  6.6.22.1 and 2001:4860:22::1, each with a peer on the link, 6.6.22.2/32 and
#                  2001:4860:22::2/128 (as hosted machines point to their router);
#                  and local routes on lo, 6.6.40.0/24 and 2001:4860:40::/64: the machine answers
#                  those addresses itself;
#                  t0, a tunnel (tun, point-to-point, never up for want of a program behind it),
#                  6.6.30.1 with the peer 6.6.30.2, and the route 6.6.31.0/24 onto it: a VPN's
#   the neighbour  (a host on the same link)  n0 holding 6.6.6.7/24, 2001:4860::7/64, 6.6.5.7/24,
#                  2001:4860:5::7/64 and the peers 6.6.22.2 and 2001:4860:22::2; on its loopback
#                  7.7.7.7 and 2001:4860:1::7: a host beyond the machine's networks, which the
#                  machine reaches through the neighbour as its router (`via`); and
#                  64:ff9b::606:507, the NAT64 form of 6.6.5.7, the neighbour standing for the
#                  NAT64 router the machine routes 64:ff9b::/96 through
# No other address has a route, so a connection anywhere else fails at once. Each host of the
# machine's networks answers a plain connection (port 1 refused), or the script fails: a test that
# finds it unreached proves its judgement, not a missing route.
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
# No duplicate address detection (nodad): an address waiting for it cannot be used for a second or
# two. The IPv6 neighbours are known from the start: the first solicitation on a new link goes
# unanswered, which costs a second. An IPv6 address with a peer routes to the peer only when added
# on a link that is up.
ip -batch - <<EOF
link add m0 address 02:00:06:06:06:06 type veth peer name n0 address 02:00:06:06:06:07 netns $neighbour
addr add 6.6.6.6/24 brd + dev m0
addr add 2001:4860::6/64 dev m0 nodad
addr add 6.6.5.6/32 dev m0
addr add 2001:4860:5::6/128 dev m0 nodad
addr add 6.6.22.1 peer 6.6.22.2/32 dev m0
link set m0 up
addr add 2001:4860:22::1 peer 2001:4860:22::2/128 dev m0 nodad
route add 6.6.5.0/24 dev m0
route add 2001:4860:5::/64 dev m0
route add local 6.6.40.0/24 dev lo
route add local 2001:4860:40::/64 dev lo
tuntap add dev t0 mode tun
addr add 6.6.30.1 peer 6.6.30.2/32 dev t0
link set t0 up
route add 6.6.31.0/24 dev t0
neigh replace 2001:4860::7 lladdr 02:00:06:06:06:07 dev m0 nud permanent
neigh replace 2001:4860:5::7 lladdr 02:00:06:06:06:07 dev m0 nud permanent
neigh replace 2001:4860:22::2 lladdr 02:00:06:06:06:07 dev m0 nud permanent
route add 7.7.7.7/32 via 6.6.6.7
route add 2001:4860:1::7/128 via 2001:4860::7
route add 64:ff9b::/96 via 2001:4860::7
EOF
nsenter --net="/proc/$neighbour/ns/net" ip -batch - <<EOF
link set lo up
addr add 6.6.6.7/24 dev n0
addr add 2001:4860::7/64 dev n0 nodad
addr add 6.6.5.7/24 dev n0
addr add 2001:4860:5::7/64 dev n0 nodad
addr add 6.6.22.2 peer 6.6.22.1/32 dev n0
addr add 7.7.7.7/32 dev lo
addr add 2001:4860:1::7/128 dev lo
addr add 64:ff9b::606:507/128 dev lo
link set n0 up
addr add 2001:4860:22::2 peer 2001:4860:22::1/128 dev n0 nodad
neigh replace 2001:4860::6 lladdr 02:00:06:06:06:06 dev n0 nud permanent
neigh replace 2001:4860:5::6 lladdr 02:00:06:06:06:06 dev n0 nud permanent
neigh replace 2001:4860:22::1 lladdr 02:00:06:06:06:06 dev n0 nud permanent
EOF
# Each host of the machine's networks, and the machine by its local routes, answers.
timeout 5 bash -c '
  for a; do
    out="$( { : <>"/dev/tcp/$a/1"; } 2>&1 )" || true
    [[ "$out" == *"Connection refused"* ]] || { echo "public-network.sh: $a does not answer: $out" >&2; exit 1; }
  done' - 6.6.6.7 2001:4860::7 6.6.5.7 2001:4860:5::7 6.6.22.2 2001:4860:22::2 6.6.40.5 2001:4860:40::5 64:ff9b::606:507
export LUNARO_TEST_NEIGHBOUR="/proc/$neighbour/ns/net"
status=0
"$@" || status=$?
exit "$status"
