# Sourced by the Windows shell tests once wine_run is set: skips (exit 77) where this kernel
# cannot run the target's programs, makes $work, removed on exit, and defines winpath and fail.
"$wine_run" --version >/dev/null 2>&1 || exit 77

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A host path as a program under Wine names it, through drive Z:.
winpath() { printf 'Z:%s' "$(realpath "$1" | sed 's|/|\\|g')"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
