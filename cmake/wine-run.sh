#!/bin/sh
# Runs one Windows program under Wine, quietly, in the given prefix:
#   wine-run.sh WINE PREFIX PROGRAM [ARGUMENT...]
# The exit status is the program's.
set -e
wine=$1
export WINEPREFIX="$2"
shift 2
export WINEDEBUG=-all
# Console programs need neither the Mono nor the Gecko add-on.
export WINEDLLOVERRIDES="mscoree,mshtml="

# The first program of a Wine session starts the prefix's system processes,
# and they keep that program's standard error open until the session ends,
# so a test runner reading it would wait seconds for every such test. A
# program with its output detached opens the session first (or finds it
# open, in a tenth of a second).
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
exec "$wine" "$@"
