# Shared by scripts/test and scripts/demo: installing what is missing, and a tidy Wine.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nFAILED: %s\n' "$*" >&2; exit 1; }

# Installs the Debian packages given that are not installed yet.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "not root and no sudo: install ${missing[*]} by hand"
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -q || fail "apt-get update"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" \
    || fail "apt-get install ${missing[*]}"
}

BUILD_PACKAGES=(cmake ninja-build g++ googletest libgtest-dev g++-mingw-w64-x86-64 wine64)

# One prefix inside the build tree, made once; a persistent wineserver for the run, ended on any exit.
WINEPREFIX="$ROOT/build/mingw/wineprefix"
export WINEPREFIX
export WINEDEBUG=-all

start_wine() {
  trap stop_wine EXIT
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    step "creating the Wine prefix $WINEPREFIX"
    # Through the runner the tests use, so that both agree on when a prefix is ready.
    "$ROOT/cmake/wine-run" cmd /c exit || fail "creating the Wine prefix"
  else
    # A server left over from an earlier run of this prefix is ours to end.
    wineserver -k 2>/dev/null || true
  fi
  # Let the server that set things up finish and save before the persistent one takes over.
  timeout 60 wineserver -w || fail "wineserver did not end"
  wineserver -p || fail "starting wineserver"
  # Wine's own services start with the first program and live as long as the server. Started
  # here, they hold /dev/null; started by a test, they would hold ctest's output pipe open and
  # keep it waiting until its timeout.
  /usr/bin/wine cmd /c exit </dev/null >/dev/null 2>&1 || fail "starting Wine's services"
}

stop_wine() {
  wineserver -k 2>/dev/null || true
}
