#!/usr/bin/env bash
# Sets everything up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS=0
bash scripts/setup.sh
bash scripts/build.sh build
echo "set-up and build: $SECONDS s"
SECONDS=0
ctest --test-dir build -j"$(nproc)" --output-on-failure
echo "tests: $SECONDS s"
