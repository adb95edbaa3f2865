#!/usr/bin/env bash
# Installs a build into a scratch prefix and exports a short document from
# the installed tree only: a small C host (export-host.c) is built against
# the prefix with pkg-config and run with nothing of the build tree on any
# path, and the helper programs the engine starts must come from the
# prefix. Usage: tests/install/export-from-install.sh BUILD-DIR   (scripts/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD-DIR}" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vx-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "install export: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for helper in vistarix-mediaserver vistarix-encoder; do
  [ -x "$prefix/lib/vistarix/Frameworks/vistarix.framework/Helpers/$helper" ] || fail "$helper was not installed"
done
# Nothing installed points back into the build tree: no run path of a
# program or library, no line of the pkg-config file or the CMake package.
while IFS= read -r -d '' file; do
  if readelf -d "$file" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$file has a run path into $build"
  fi
done < <(find "$prefix" -type f -perm -u+x -print0)
if grep -rlF "$build" "$prefix" --include='*.pc' --include='*.cmake'; then fail "the files above name $build"; fi

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
mkdir -p "$scratch/app"
cc -std=c11 -Wall -Wextra -Werror "$root/tests/install/export-host.c" $(pkg-config --cflags --libs vistaro) -pthread \
  -o "$scratch/app/export-host"
frameworks=$(pkg-config --variable=frameworksdir vistaro)

# The document and its media, from the source tree.
"$root/scripts/sample-media" "$scratch/media"
printf '%s\n' "name = small" "container = mp4" "video-codec = h264" "width = 320" "height = 180" "frame-rate = 30" \
  "video-bit-rate = 1000000" "audio-codec = aac" "audio-sample-rate = 48000" "audio-channels = 2" > "$scratch/small.preset"

# A clean environment: the system's programs and the installed tree only.
env -i HOME="$scratch" PATH=/usr/local/bin:/usr/bin:/bin VISTARIX_FRAMEWORKS_DIR="$frameworks" \
  VISTARIX_TRACE=corvane:5 "$scratch/app/export-host" "$scratch/media/show.json" "$scratch/small.preset" \
  "$scratch/show.mp4" > "$scratch/host.log" 2>&1 || { cat "$scratch/host.log"; fail "the installed tree did not export"; }
# Every helper the engine started came from the prefix (its trace says "started PATH as process N").
started=$(grep -oE 'started [^ ]+ as process' "$scratch/host.log" | awk '{print $2}' || true)
grep -q "/vistarix-encoder$" <<<"$started" || { cat "$scratch/host.log"; fail "no encoder program was started"; }
while read -r program; do
  case $program in "$prefix"/*) ;; *) fail "a helper was started from outside the prefix: $program" ;; esac
done <<<"$started"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$scratch/show.mp4")
awk -v d="$duration" 'BEGIN { exit !(d > 0.9 && d < 1.1) }' || fail "the movie lasts $duration s, not 1 s"
echo "install export: the installed tree exported a ${duration} s movie; helpers started:" $started
