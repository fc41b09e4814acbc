#!/usr/bin/env bash
# Debian's mypy on the package as built: typed_usage.py passes --strict (the
# package's own annotations included), and each marked line of
# typed_misuse.py gets an error.
# Arguments: MYPY PACKAGE_PARENT_DIR TESTS_DIR
set -euo pipefail
mypy=$1 pkgdir=$2 tests=$3
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
export MYPYPATH=$pkgdir
"$mypy" --strict --cache-dir "$cache" -p kestrel
"$mypy" --strict --cache-dir "$cache" "$tests/typed_usage.py"
set +e
out=$("$mypy" --cache-dir "$cache" "$tests/typed_misuse.py" 2>&1)
set -e
echo "$out"
status=0
lineno=0
while IFS= read -r line; do
  lineno=$((lineno + 1))
  case $line in
    *"# E:"*) echo "$out" | grep -q "typed_misuse.py:$lineno: error" || { echo "line $lineno: no error: $line"; status=1; } ;;
  esac
done <"$tests/typed_misuse.py"
errors=$(echo "$out" | grep -c ": error" || true)
marked=$(grep -c "# E:" "$tests/typed_misuse.py")
[ "$errors" -eq "$marked" ] || { echo "expected $marked errors, got $errors"; status=1; }
exit $status
