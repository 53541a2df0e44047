#!/bin/bash
# The configured manual page is free of mandoc warnings (a .TH without a date,
# a macro misused) and systemd-analyze accepts the unit.
#
#   files_test.sh PAGE UNIT
set -uo pipefail
page=$1 unit=$2
failed=0 skipped=

if command -v mandoc >/dev/null; then
  if out=$(mandoc -T lint -W warning "$page" 2>&1); then
    echo "ok: mandoc -T lint -W warning"
  else
    echo "FAIL: mandoc -T lint -W warning:"; echo "$out"; failed=1
  fi
else
  skipped+=" mandoc"
fi

if command -v systemd-analyze >/dev/null; then
  # verify also checks that the Documentation= page exists.
  man=$(mktemp -d)
  trap 'rm -rf "$man"' EXIT
  mkdir "$man/man8"
  cp "$page" "$man/man8/"
  if out=$(MANPATH=$man systemd-analyze verify "$unit" 2>&1); then
    echo "ok: systemd-analyze verify"
  else
    echo "FAIL: systemd-analyze verify:"; echo "$out"; failed=1
  fi
else
  skipped+=" systemd-analyze"
fi

[ "$failed" = 0 ] || exit 1
if [ -n "$skipped" ]; then
  echo "SKIP: not installed:$skipped (scripts/packages.sh lists them)"
  exit 77
fi
