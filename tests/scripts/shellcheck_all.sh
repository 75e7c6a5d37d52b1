#!/usr/bin/env bash
# Runs shellcheck over every shell script in the source tree: files ending in
# .sh, files whose first line starts a POSIX shell or bash, and files that
# name their shell in a "# shellcheck shell=" first line (sourced helpers).
# Build directories and .git are left out.
#
# Exit status 77 (skipped) without shellcheck (Debian package shellcheck).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if ! command -v shellcheck >/dev/null 2>&1; then
  echo "SKIP: shellcheck not found (Debian package shellcheck)"
  exit 77
fi

shebang='^#!(.*/|.*env +)(ba|da)?sh( |$)'
scripts=()
while IFS= read -r -d '' file; do
  first=
  IFS= read -r first <"$file" || true
  if [[ $file == *.sh || $first =~ $shebang || $first == '# shellcheck shell='* ]]; then
    scripts+=("${file#"$root"/}")
  fi
done < <(find "$root" \( -name .git -o -path "$root/build*" \) -prune -o -type f -print0 | sort -z)

if [ ${#scripts[@]} -eq 0 ]; then
  echo "FAIL: no shell scripts found under $root"
  exit 1
fi
cd "$root"
# -x with SCRIPTDIR: a "# shellcheck source=" directive names the sourced
# file relative to the script that sources it.
shellcheck --external-sources --source-path=SCRIPTDIR "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean: ${scripts[*]}"
