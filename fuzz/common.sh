# Sourced by the fuzz scripts: sets cxx to the clang++ to build with
# (VORLAN_FUZZ_CXX overrides), or stops with the packages to install.
cxx=${VORLAN_FUZZ_CXX:-}
if [[ -z $cxx ]]; then
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
  done
fi
if [[ -z $cxx ]]; then
  echo "$(basename "$0"): clang++ not found; apt-get install clang libclang-rt-14-dev libzstd-dev zlib1g-dev libdeflate-dev" >&2
  exit 1
fi
