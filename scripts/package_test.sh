#!/usr/bin/env bash
# Builds a package from a build that scripts/test.sh already made, and checks
# it as a user gets it.
#
#   package_test.sh deb   from build/native: velmar_<version>_amd64.deb, its
#                         dependencies, lintian, and dpkg installing and
#                         removing it in an empty root; then, unpacked into a
#                         temporary directory (nothing touched outside it),
#                         the demonstration against the installed programs,
#                         the manual pages through man, and the completion
#                         from where bash-completion finds it
#   package_test.sh zip   from build/windows: the zip of the static .exe files
#
# The package is left in build/<preset>/packages.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "package_test: $*"
  failures=$((failures + 1))
}
step() { printf '== %s\n' "$*"; }

# The package version for the version text a build reports (what
# cmake/VelmarPackageVersion.cmake makes of the same build's record).
expected_version() {
  local text=$1
  case $text in
  dev-*-dirty) text=${text%-dirty} && echo "0~dev.${text#dev-}+dirty" ;;
  dev-*) echo "0~dev.${text#dev-}" ;;
  dev) echo "0~dev" ;;
  *) echo "${text#v}" ;;
  esac
}

# make_package BUILD_DIR: runs cpack, prints the package's path.
make_package() {
  local build=$1 log=$work/cpack.log
  rm -rf "$build/packages"
  if ! cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >"$log" 2>&1; then
    cat "$log" >&2
    return 1
  fi
  sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log"
}

check_deb() {
  local build=$root/build/native
  local text version deb
  text=$("$build/internal/buildinfo/velmar-print-version") || {
    fail "velmar-print-version failed"
    return
  }
  version=$(expected_version "$text")

  step "cpack"
  deb=$(make_package "$build") || {
    fail "cpack failed"
    return
  }
  echo "$deb"
  [[ $(basename "$deb") == "velmar_${version}_amd64.deb" ]] ||
    fail "package $(basename "$deb"), expected velmar_${version}_amd64.deb (the build reports $text)"
  dpkg-deb -I "$deb" control
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "Depends lacks libc6: '$depends'"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version is not $version"

  step "dpkg"
  # dpkg installs and removes it cleanly, in an empty root of its own (the
  # system's own packages are not there, hence --force-depends).
  local dpkg_root=$work/dpkg-root
  mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
  : >"$dpkg_root/var/lib/dpkg/status"
  local dpkg_args=(--root="$dpkg_root" --log=/dev/null --force-depends --force-script-chrootless)
  if dpkg "${dpkg_args[@]}" -i "$deb" >"$work/dpkg.log" 2>&1; then
    [[ -x $dpkg_root/usr/bin/velmar-client ]] || fail "dpkg -i installed no velmar-client"
    dpkg "${dpkg_args[@]}" -r velmar >>"$work/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
    local left
    left=$(find "$dpkg_root" -path "$dpkg_root/var" -prune -o ! -type d -print)
    [[ -z $left ]] || fail "dpkg -r left files behind: $left"
  else
    fail "dpkg -i failed: $(cat "$work/dpkg.log")"
  fi

  step "lintian"
  # Errors fail; warnings are shown. Lintian warns that it runs as root.
  lintian --fail-on error --tag-display-limit 0 "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
    fail "lintian reports errors"

  step "unpack"
  local dest=$work/root
  dpkg-deb -x "$deb" "$dest" || {
    fail "dpkg-deb -x failed"
    return
  }
  local bin=$dest/usr/bin share=$dest/usr/share
  local file
  for file in bin/velmar-client bin/velmar-holder bin/velmar-startup \
    share/man/man1/velmar-client.1.gz share/man/man1/velmar-holder.1.gz \
    share/man/man1/velmar-startup.1.gz share/bash-completion/completions/velmar-client \
    share/doc/velmar/README.md share/doc/velmar/protocol.md share/doc/velmar/performance.md \
    share/doc/velmar/copyright share/doc/velmar/changelog.gz; do
    [[ -s $dest/usr/$file ]] || fail "the package lacks /usr/$file"
  done

  # Every shared library the programs load comes from a package the .deb
  # depends on (dpkg knows a library by one of its names, with or without
  # the /usr of a merged /usr).
  local program library owner name
  while read -r library; do
    owner=""
    for name in "$library" "$(realpath "$library")" "${library#/usr}" "/usr$library"; do
      owner=$(dpkg -S "$name" 2>/dev/null | head -n 1 | cut -d: -f1) && [[ -n $owner ]] && break
    done
    if [[ -z $owner ]]; then
      fail "no package owns $library, which the programs load"
    elif [[ ", $depends," != *", $owner "* && ", $depends," != *", $owner,"* ]]; then
      fail "the programs load $library from $owner, which Depends does not name: '$depends'"
    fi
  done < <(for program in "$bin"/*; do ldd "$program"; done | sed -n 's/.* => \(\/[^ ]*\) .*/\1/p' | sort -u)

  # Nothing of the build is in reach: the client must find the holder beside
  # itself, and the programs of the package are the only ones on PATH.
  local clean_path=$bin:/usr/local/bin:/usr/bin:/bin
  step "the demonstration, with the installed programs"
  env -u VELMAR_HOLDER PATH="$clean_path" "$root/cmd/velmar-client/demo_test.sh" "$root" --installed "$bin" ||
    fail "the demonstration failed with the installed programs"

  step "a client started through a link elsewhere"
  mkdir -p "$work/elsewhere"
  ln -s "$bin/velmar-client" "$work/elsewhere/velmar-client"
  (
    export XDG_RUNTIME_DIR=$work/linked
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    client=$work/elsewhere/velmar-client
    env -u VELMAR_HOLDER "$client" start linked -- /bin/sh -c 'echo started; sleep 60' &&
      "$client" kill linked 1 | grep -q '^channel 1 exited'
    rc=$?
    "$client" kill linked all >/dev/null 2>&1
    exit $rc
  ) || fail "a client run through a symbolic link did not find its holder"

  step "man"
  local page
  page=$(MANPATH=$share/man man -w velmar-client) || fail "man -w velmar-client finds no page in the package"
  [[ $page == "$share/man/man1/velmar-client.1.gz" ]] || fail "man -w velmar-client gives '$page'"
  "$root/docs/man/man_test.sh" "$share"/man/man1/*.1.gz || fail "the installed manual pages"
  "$root/docs/man/help_drift_test.sh" "$bin/velmar-client" "$share/man/man1/velmar-client.1.gz" \
    "$share/bash-completion/completions/velmar-client" || fail "the installed page and help differ"

  step "completion"
  # bash-completion loads a command's completion on first use from
  # XDG_DATA_DIRS/bash-completion/completions: the package's path must be that.
  XDG_DATA_DIRS=$share BASH_COMPLETION_USER_DIR=$work/none bash -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion velmar-client && complete -p velmar-client' | grep -q -- '-F _velmar_client velmar-client' ||
    fail "bash-completion does not load the installed completion for velmar-client"
  PATH="$clean_path" "$root/completion/completion_test.sh" "$bin/velmar-client" \
    "$share/bash-completion/completions/velmar-client" || fail "the installed completion"
}

check_zip() {
  local build=$root/build/windows
  step "cpack"
  local zip
  zip=$(make_package "$build") || {
    fail "cpack failed"
    return
  }
  echo "$zip"
  [[ $(basename "$zip") =~ ^velmar-[A-Za-z0-9.+~-]+-windows-x86_64\.zip$ ]] || fail "zip named $(basename "$zip")"
  local dest=$work/zip top
  mkdir -p "$dest"
  (cd "$dest" && cmake -E tar xf "$zip") || {
    fail "the zip does not unpack"
    return
  }
  top=$dest/$(basename "$zip" .zip)
  local file
  for file in velmar-holder.exe velmar-startup.exe README.md docs/protocol.md docs/performance.md; do
    [[ -s $top/$file ]] || fail "the zip lacks $file"
  done
  # The programs in the zip run on a bare Windows: no DLL beside them is needed.
  local program subsystem
  for program in velmar-holder:CUI velmar-startup:GUI; do
    subsystem=${program#*:}
    program=${program%:*}
    cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DFILE="$top/$program.exe" -DSUBSYSTEM="$subsystem" \
      -P "$root/cmake/check_pe.cmake" || fail "$program.exe in the zip"
  done
}

started=$(date +%s)
case $kind in
deb) check_deb ;;
zip) check_zip ;;
*)
  echo "usage: package_test.sh deb|zip" >&2
  exit 2
  ;;
esac
echo "package_test $kind: $(($(date +%s) - started)) s, $failures failures"
((failures == 0))
