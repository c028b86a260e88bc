# Shared helpers for the project's scripts; sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
# Debian's interpreter, never the pyenv shim that shadows it on PATH.
DEBIAN_PYTHON=/usr/bin/python3.11

die() { echo "error: $*" >&2; exit 1; }

# Prefix of CPython 3.10 (pyenv's shared build).
python310_root() {
  local pyenv_cmd
  pyenv_cmd="$(command -v pyenv || true)"
  [[ -z "$pyenv_cmd" && -x "$HOME/.pyenv/bin/pyenv" ]] && pyenv_cmd="$HOME/.pyenv/bin/pyenv"
  [[ -n "$pyenv_cmd" ]] || die "CPython 3.10 is not available: pyenv is not installed"
  local prefix
  prefix="$("$pyenv_cmd" prefix 3.10 2>/dev/null)" || die "CPython 3.10 is not available: \`pyenv prefix 3.10\` failed"
  [[ -e "$prefix/lib/libpython3.10.so" ]] || die "CPython 3.10 at $prefix has no shared library (libpython3.10.so)"
  echo "$prefix"
}

# configure_build DIR PY_VERSION [extra cmake args...]
# Builds every target, or only $BUILD_TARGET when that is set.
configure_build() {
  local dir="$1" version="$2"; shift 2
  local root_arg=()
  [[ "$version" == 3.10 ]] && root_arg=(-DPYTHON_ROOT="$(python310_root)")
  mkdir -p "$ROOT/$dir"
  cmake -S "$ROOT" -B "$ROOT/$dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DPY_VERSION="$version" "${root_arg[@]}" "$@" >"$ROOT/$dir/configure.log" 2>&1 \
    || { cat "$ROOT/$dir/configure.log" >&2; die "configuring $dir failed"; }
  cmake --build "$ROOT/$dir" -j "$JOBS" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
}
