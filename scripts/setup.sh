#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing.
# Idempotent, and silent when everything is already there. Needs root.
set -euo pipefail

packages=(
  cmake ninja-build g++ git                       # the native build
  googletest libgtest-dev libgmock-dev            # tests (googletest: sources for the cross build)
  nlohmann-json3-dev                              # JSON documents
  libbenchmark-dev                                # benchmarks
  g++-mingw-w64-x86-64-posix                      # the Windows cross build
  wine wine64                                     # runs the Windows tests
  clang libclang-rt-14-dev                        # fuzz targets and their sanitizer runtime
  clang-format clang-tidy                         # formatting and static checks
  tmux dtach procps util-linux                    # terminal and process tools the tests drive
  screen                                          # a peer the client's benchmarks compare with
  libvterm-dev                                    # the client's terminal screen model
  groff man-db bash-completion                    # manual pages and completion, checked by the tests
  dpkg-dev lintian file                           # the Debian package and its checks
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
