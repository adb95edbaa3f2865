#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the installed layout:
# the installed sample host finds the engine's bundle through its link in
# bin/, and a C host builds against the C layer with pkg-config and with the
# CMake package. Usage: install-layout.sh BUILD PREFIX CC INSTRUMENTED(ON|OFF)
set -euo pipefail
build=$1 prefix=$2 cc=$3 instrumented=$4
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in lib/vistarix/Frameworks/vistarix.framework/vistarix lib/vistarix/bin/vistarix-host \
         include/vistarix/Vistaro.h include/vistarix/VistaroTypes.h; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
[ -L "$prefix/bin/vistarix-host" ] || { echo "bin/vistarix-host is not a link"; exit 1; }
lib=$(find "$prefix" -name libvistaro.a | head -1)
pc=$(find "$prefix" -name vistaro.pc | head -1)
config=$(find "$prefix" -name VistaroConfig.cmake | head -1)
[ -n "$lib" ] && [ -n "$pc" ] && [ -n "$config" ] || { echo "library, pkg-config file or CMake package missing"; exit 1; }

out=$("$prefix/bin/vistarix-host" --info)
grep -q "engine API version 1.8 (0x10008)" <<<"$out" || { echo "installed host: $out"; exit 1; }

# An instrumented library (AddressSanitizer, ThreadSanitizer) needs the
# sanitizer's runtime, which only programs built with its flags have: a plain
# C host cannot link it, so only the installed program is checked then.
[ "$instrumented" = ON ] && exit 0

scratch="$prefix/scratch"
mkdir -p "$scratch"
cat > "$scratch/host.c" <<'C'
#include <stdio.h>
#include <vistarix/Vistaro.h>
int main(void) {
  if (!Vistaro_init()) return 1;
  _QXTime64 a = {1, 3}, b = {2, 6};
  printf("version 0x%lx\n", (unsigned long)Vistaro_GetVersion());
  return Vistaro_GetVersion() == 0x10008 && QXTime_EQ(&a, &b) ? 0 : 1;
}
C
export PKG_CONFIG_PATH=$(dirname "$pc")
# Built and linked as C: the C layer needs no C++ runtime.
"$cc" -std=c11 -Wall -Wextra -Werror "$scratch/host.c" $(pkg-config --cflags --libs vistaro) -o "$scratch/host-pc"
frameworks=$(pkg-config --variable=frameworksdir vistaro)
VISTARIX_FRAMEWORKS_DIR=$frameworks "$scratch/host-pc" | grep -q "version 0x10008"

cat > "$scratch/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(VistaroPackageCheck C)
find_package(Vistaro 1 REQUIRED)
add_executable(host-cmake host.c)
target_link_libraries(host-cmake PRIVATE Vistarix::vistaro)
file(WRITE ${CMAKE_BINARY_DIR}/frameworks.txt "${Vistaro_FRAMEWORKS_DIR}")
CM
cmake -S "$scratch" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$scratch/build" >/dev/null
VISTARIX_FRAMEWORKS_DIR=$(cat "$scratch/build/frameworks.txt") "$scratch/build/host-cmake" | grep -q "version 0x10008"
echo "install layout ok"
