#!/usr/bin/env bash
# Installs what is missing, builds Lunaro and starts it. Extra arguments go to lunaro.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUNARO_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target lunaro
exec "$here/build/release/lunaro" "$@"
