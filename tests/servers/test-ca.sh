#!/usr/bin/env bash
# A throw-away certificate authority for one test run, trusted while the run lasts (in the run's
# own trust store when scripts/private-trust-store.sh gave it one, else system-wide).
#   test-ca.sh create DIR   -> DIR/ca.crt, DIR/server.{crt,key} (localhost, 127.0.0.1, 127.0.0.2),
#                              DIR/wrongname.{crt,key} (other.example only),
#                              DIR/untrusted.{crt,key} (127.0.0.1, from a CA nobody trusts),
#                              DIR/sites.{crt,key} (made-up web hosts under .test, for HTTPS fakes),
#                              DIR/expired.{crt,key} (127.0.0.1 and localhost, expired in January 2024);
#                              installs DIR/ca.crt into the system trust store
#   test-ca.sh remove DIR   -> takes it out of the trust store again
#   test-ca.sh make DIR     -> DIR/ca.crt and DIR/server.{crt,key} (127.0.0.1, localhost) alone,
#                              put into no trust store
set -euo pipefail
cmd="$1"; dir="$2"
name="lunaro-test-$(basename "$dir").crt"
anchor="/usr/local/share/ca-certificates/$name"

refresh() {  # refresh present|absent
  # Several test runs may change the store at once; retry until the bundle says what we want.
  local want="$1" line
  line="$(sed -n 2p "$dir/ca.crt")"
  # The tests of one run change its store in parallel too; a run with a store of its own
  # (scripts/private-trust-store.sh) locks only that store, so it never waits behind other runs.
  exec 9>"${LUNARO_TEST_CA_LOCK:-/tmp/lunaro-test-ca.lock}"
  flock 9
  for _ in 1 2 3 4 5; do
    update-ca-certificates >>"$dir/update-ca.log" 2>&1 || true
    if grep -qF -- "$line" /etc/ssl/certs/ca-certificates.crt; then
      [[ "$want" == present ]] && break
    else
      [[ "$want" == absent ]] && break
    fi
    sleep 1
  done
  flock -u 9
  if [[ "$want" == present ]] && ! grep -qF -- "$line" /etc/ssl/certs/ca-certificates.crt; then
    echo "test CA not in the system trust store" >&2
    return 1
  fi
}

leaf() {  # leaf NAME CA SAN
  local n="$1" ca="$2" san="$3"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/$n.key" \
    -out "$dir/$n.csr" -subj "/CN=$n" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' "$san" >"$dir/$n.ext"
  openssl x509 -req -in "$dir/$n.csr" -CA "$dir/$ca.crt" -CAkey "$dir/$ca.key" -CAcreateserial \
    -out "$dir/$n.crt" -days 2 -extfile "$dir/$n.ext" 2>/dev/null
  chmod 0644 "$dir/$n.key"
}

expired_leaf() {  # expired_leaf NAME CA: valid for one day long past, signed by CA
  local n="$1" ca="$2"
  printf 'cn = %s\ndns_name = localhost\nip_address = 127.0.0.1\ntls_www_server\nsigning_key\nactivation_date = "2024-01-01 00:00:00"\nexpiration_date = "2024-01-02 00:00:00"\n' "$n" >"$dir/$n.tmpl"
  certtool --generate-privkey --key-type ecdsa --outfile "$dir/$n.key" 2>/dev/null
  certtool --generate-certificate --load-privkey "$dir/$n.key" --load-ca-certificate "$dir/$ca.crt" \
    --load-ca-privkey "$dir/$ca.key" --template "$dir/$n.tmpl" --outfile "$dir/$n.crt" >/dev/null 2>&1
  chmod 0644 "$dir/$n.key"
}

ca() {  # ca NAME SUBJECT
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/$1.key" \
    -out "$dir/$1.crt" -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

case "$cmd" in
  create)
    mkdir -p "$dir"
    ca ca "Lunaro test CA $(basename "$dir")"
    ca otherca "Lunaro untrusted CA"
    leaf server ca "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"
    leaf wrongname ca "DNS:other.example"
    leaf untrusted otherca "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"
    expired_leaf expired ca
    sites=""
    for d in firma.test anden.test tredje.test; do sites="$sites,DNS:$d,DNS:autoconfig.$d"; done
    leaf sites ca "DNS:ispdb.test,DNS:login.test${sites}"
    cp "$dir/ca.crt" "$anchor"
    refresh present
    ;;
  make)
    mkdir -p "$dir"
    ca ca "Lunaro spare CA $(basename "$dir")"
    leaf server ca "DNS:localhost,IP:127.0.0.1"
    ;;
  remove)
    if [[ -e "$anchor" ]]; then rm -f "$anchor"; refresh absent; fi
    ;;
  *) echo "usage: $0 create|make|remove DIR" >&2; exit 2 ;;
esac
