#!/usr/bin/env bash
# Installs the Debian packages the project needs, and nothing when they are all present.
# Usage: scripts/deps.sh build|test
set -euo pipefail

# dpkg-dev: the Debian package (cpack -G DEB) computes its dependencies with dpkg-shlibdeps.
build_pkgs=(cmake g++ make pkg-config openssl
  libpoco-dev libboost1.81-dev libpugixml-dev libsqlite3-dev zlib1g-dev libssl-dev unixodbc-dev qt6-base-dev
  dpkg-dev)
# Test peers and tools: a SOAP stack written elsewhere (Perl's SOAP::Lite),
# GoogleTest, Google Benchmark, wrk for load, sqlite3 for looking into registries, headless
# chromium for the web pages, the ODBC drivers (FreeTDS for SQL Server, SQLite's for the
# tests), clang-format for the format check, clang with libFuzzer for the fuzz targets,
# Prometheus' own parser for the metrics page.
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev libsoap-lite-perl
  wrk sqlite3 procps curl python3 chromium fonts-liberation tdsodbc libsqliteodbc
  clang-format python3-zeep libxml2-utils xvfb xauth clang libclang-rt-14-dev
  python3-prometheus-client)

pkgs=("${build_pkgs[@]}")
if [ "${1:-build}" = "test" ]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
