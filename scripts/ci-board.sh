#!/usr/bin/env bash
# CI step for the board builds: the three static binaries (x86_64, armhf,
# aarch64), their image trees and the smoke checks under qemu-user, with
# warnings as errors and every check required (--strict), bounded in time.
# Extra arguments go to build-board.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
exec timeout --kill-after=20 900 scripts/build-board.sh --werror --strict "$@"
