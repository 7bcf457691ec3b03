#!/usr/bin/env bash
# Formatting: every C++ file of the project must read as clang-format 14 writes it with
# the root's .clang-format. Runs first and fails naming each file that does not, with
# the command that formats them. The version is pinned (Debian's clang-format-14):
# another version formats some constructs differently, and the check must be the same
# on every machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/ci/lib.sh
need_packages clang-format-14

formatter=clang-format-14
version=$("$formatter" --version)
if [[ $version != *"version 14."* ]]; then
    echo "format: $formatter says \"$version\", expected version 14" >&2
    exit 1
fi

# The files the project holds: tracked ones in a git work tree, else all under the root
# but the build directories.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
    mapfile -t files < <(find . \( -path './build*' -prune \) -o -type f \( -name '*.cpp' -o -name '*.h' \) -print |
        sed 's|^\./||' | LC_ALL=C sort)
fi
if ((${#files[@]} == 0)); then
    echo "format: no C++ files found" >&2
    exit 1
fi

# One run over all files (a run per file costs more in start-up than in formatting);
# each difference is reported as "FILE:LINE:COLUMN: error: ...".
status=0
report=$(printf '%s\0' "${files[@]}" | xargs -0 "$formatter" --dry-run --Werror 2>&1) || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: .*/\1/p' <<<"$report" | LC_ALL=C sort -u)
if ((status != 0 && ${#unformatted[@]} == 0)); then
    echo "$report" >&2
    echo "format: $formatter failed (status $status)" >&2
    exit 1
fi
if ((${#unformatted[@]})); then
    {
        echo "format: ${#unformatted[@]} of ${#files[@]} C++ files differ from .clang-format ($version):"
        printf '  %s\n' "${unformatted[@]}"
        echo "format them with: $formatter -i ${unformatted[*]}"
    } >&2
    exit 1
fi
echo "format: all ${#files[@]} C++ files match .clang-format ($formatter)"
