# What the fuzz scripts share: building a target with clang (libFuzzer, ASan, UBSan), its sources
# compiled side by side, running it briefly, and checking from the run's coverage what it reached.
# Sourced by run-fuzz.sh and run-bodystructure-fuzz.sh, from the source folder.

fuzz_flags=(-std=gnu++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# build_fuzz_target CXX OUT SOURCE...
build_fuzz_target() {
  local cxx="$1" out="$2"; shift 2
  local objs="$out.objs" cflags libs
  cflags="$(pkg-config --cflags gmime-3.0 gumbo glib-2.0)"
  libs="$(pkg-config --libs gmime-3.0 gumbo glib-2.0)"
  mkdir -p "$objs"
  # One compiler per source, as many at once as there are processors: one clang for all of them
  # runs them one after the other and made this the longest test of a pass.
  # shellcheck disable=SC2016
  printf '%s\n' "$@" | CXX="$cxx" OBJS="$objs" CFLAGS="$cflags" xargs -P "$(nproc)" -I{} \
    bash -c 's="$1"; shift; exec "$CXX" "$@" $CFLAGS -c "$s" -o "$OBJS/$(printf %s "$s" | tr / _).o"' _ {} \
    "${fuzz_flags[@]}" -I src -I tests || return 1
  local list=() s
  for s in "$@"; do list+=("$objs/$(printf %s "$s" | tr / _).o"); done
  # shellcheck disable=SC2086
  "$cxx" "${fuzz_flags[@]}" "${list[@]}" $libs -letpan -o "$out"
}
