# Shared by the scripts: installing what is missing, and a tidy Wine.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nFAILED: %s\n' "$*" >&2; exit 1; }

# Runs a command as root: directly when we are, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    command -v sudo >/dev/null || fail "not root and no sudo: run as root: $*"
    sudo "$@"
  fi
}

# Installs the Debian packages given that are not installed yet.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing ${missing[*]}"
  # Another run of these scripts on the machine may be installing too: one at a time, and dpkg's
  # own lock waited for rather than failed on.
  local wait=(-o DPkg::Lock::Timeout=600)
  as_root flock "$PACKAGE_LOCK" apt-get "${wait[@]}" update -q || fail "apt-get update"
  # With recommended packages: Debian's wine64 only recommends the wine launcher it needs.
  as_root flock "$PACKAGE_LOCK" env DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y -q "${missing[@]}" \
    || fail "apt-get install ${missing[*]}"
}

# Shared by every run of these scripts on the machine, whatever clone it runs from.
PACKAGE_LOCK=/tmp/update-finisher-packages.lock

BUILD_PACKAGES=(cmake ninja-build g++ googletest libgtest-dev g++-mingw-w64-x86-64 wine wine64 locales)

# clang with its libFuzzer and sanitizer run-time, of the same version, and its clang-cl (the
# header's builds under MSVC's rules).
ensure_fuzz_packages() {
  ensure_packages clang
  local version
  version=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
  ensure_packages "libclang-rt-$version-dev" "clang-tools-$version"
}

# One end-to-end case runs under a Japanese locale, which gives Windows programs ANSI code page
# 932; Wine names files through the Unix locale, so that locale must exist.
ensure_japanese_locale() {
  locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$' && return 0
  step "generating the ja_JP.UTF-8 locale"
  if [ -f /etc/locale.gen ]; then
    as_root flock "$PACKAGE_LOCK" sh -c "sed -i 's/^# *\\(ja_JP\\.UTF-8 UTF-8\\)/\\1/' /etc/locale.gen &&
      { grep -q '^ja_JP\\.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' >>/etc/locale.gen; } &&
      locale-gen >/dev/null" || fail "locale-gen"
  else
    as_root flock "$PACKAGE_LOCK" localedef -i ja_JP -f UTF-8 ja_JP.UTF-8 || fail "localedef ja_JP.UTF-8"
  fi
}

# One prefix inside the build tree, made once; a persistent wineserver for the run, ended on any exit.
WINEPREFIX="$ROOT/build/mingw/wineprefix"
export WINEPREFIX
export WINEDEBUG=-all

# Starts a persistent wineserver for the prefix, and Wine's services and desktop process with
# /dev/null as their output: started later by a test, they would inherit ctest's output pipe and
# hold it open, and ctest would wait on them. $1: the built wine-keeper.exe.
start_wine() {
  local keeper=$1
  trap stop_wine EXIT
  if [ ! -f "$WINEPREFIX/.ready-win10" ]; then
    step "creating the Wine prefix $WINEPREFIX"
    # Through the runner the tests use, so that both agree on when a prefix is ready.
    "$ROOT/cmake/wine-run" cmd /c exit </dev/null >/dev/null 2>&1 || fail "creating the Wine prefix"
  else
    # A server left over from an earlier run of this prefix is ours to end.
    wineserver -k 2>/dev/null || true
  fi
  # Let the server that set things up finish and save before the persistent one takes over.
  timeout 300 wineserver -w || fail "wineserver did not end"
  wineserver -p || fail "starting wineserver"

  local ready="$WINEPREFIX/keeper.ready"
  rm -f "$ready"
  /usr/bin/wine "$keeper" "$(winepath -w "$ready" 2>/dev/null)" </dev/null >/dev/null 2>&1 &
  local waited=0
  until [ -f "$ready" ]; do
    sleep 0.2
    waited=$((waited + 1))
    [ $waited -lt 900 ] || fail "Wine's desktop did not come up within three minutes"
  done
}

stop_wine() {
  wineserver -k 2>/dev/null || true
}
