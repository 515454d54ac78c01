# Shared by scripts/check-alone and scripts/tidy, which look at C++ files one by one (sourced, not
# run): the files to look at and the build folder whose compile commands name each file alone.

# changed_cxx_files ROOT COMMIT: the .cpp and .hpp files under src/, tests/ and bench/ changed since
# COMMIT in the working tree, and the untracked ones; COMMIT "--all" gives every such file.
changed_cxx_files() {
  local root=$1 since=$2
  if [[ "$since" == "--all" ]]; then
    git -C "$root" ls-files -- src tests bench | grep -E '\.(cpp|hpp)$' || true
    return
  fi
  { git -C "$root" diff --name-only --diff-filter=d "$since" -- src tests bench
    git -C "$root" ls-files --others --exclude-standard -- src tests bench; } |
    grep -E '\.(cpp|hpp)$' | LC_ALL=C sort -u || true
}

# file_by_file_build ROOT: prints the folder (build-alone/) whose compile_commands.json has every
# source file alone, without precompiled headers, configured on first use; building one file also
# configures it again when a CMake file changed or a source came or went. Only the generated
# Thrift headers are built.
file_by_file_build() {
  local root=$1 build=$1/build-alone
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_UNITY=OFF \
      -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
  fi
  ninja -C "$build" src/gen-thrift/DodeService.h >/dev/null
  echo "$build"
}

# valid_commit ROOT COMMIT: whether COMMIT names a commit.
valid_commit() {
  git -C "$1" rev-parse --verify --quiet "$2^{commit}" >/dev/null
}
