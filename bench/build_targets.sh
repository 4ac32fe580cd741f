# Sourced by the benchmarks, from the top of the checkout: builds the given targets in $BUILD_DIR
# (default build), configuring it first when it holds none of them, and leaves the folder in $build.
build=${BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target "$@" >/dev/null
