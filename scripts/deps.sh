#!/usr/bin/env bash
# Installs the Debian packages the project needs, and nothing when they are all present.
# Usage: scripts/deps.sh build|test|bench   (bench: the test packages and the benchmarks' tools)
set -euo pipefail

# dpkg-dev: the Debian package (cpack -G DEB) computes its dependencies with dpkg-shlibdeps.
# Boost 1.81, not Debian's default 1.74: see below. curl: README's "Try it" waits with it.
# libjemalloc-dev: the programs' allocator.
build_pkgs=(cmake g++ make pkg-config openssl curl
  libpoco-dev libboost1.81-dev libpugixml-dev libsqlite3-dev zlib1g-dev libssl-dev unixodbc-dev qt6-base-dev
  libpq-dev dpkg-dev libjemalloc-dev)
# Test peers and tools: a SOAP stack written elsewhere (Perl's SOAP::Lite),
# GoogleTest, Google Benchmark, wrk for load, sqlite3 for looking into registries, headless
# chromium for the web pages, the ODBC drivers (FreeTDS for SQL Server, SQLite's for the
# tests), clang-format for the format check, clang with libFuzzer for the fuzz targets,
# Prometheus' own parser for the metrics page, lintian and systemd-analyze (systemd) for the
# Debian packages, PostgreSQL's server for the shared registry's throwaway clusters, nginx
# as the load balancer in front of several brokers, gSOAP (its generators and library) for a
# document/literal feature server of another stack, suds as another Python client.
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev libsoap-lite-perl
  wrk sqlite3 procps curl python3 chromium fonts-liberation tdsodbc libsqliteodbc
  clang-format python3-zeep libxml2-utils xvfb xauth clang libclang-rt-14-dev
  python3-prometheus-client lintian systemd postgresql nginx-light gsoap libgsoap-dev
  python3-suds)

# The benchmarks under bench/ besides: perf and strace for the CPU and system calls per
# request, ss (iproute2) for the connections of a broker killed under load, valgrind for the
# instructions and allocations per forwarded request.
bench_pkgs=(linux-perf strace iproute2 valgrind)

pkgs=("${build_pkgs[@]}")
case "${1:-build}" in
  test) pkgs+=("${test_pkgs[@]}") ;;
  bench) pkgs+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# The listeners use Asio's cancellation slots, which came with Boost 1.77, so Debian 12's
# default Boost (1.74, libboost-dev) cannot build them. Debian's libboost1.81-dev conflicts
# with libboost1.74-dev: installing it would make apt remove that one and everything built on
# it. Never do that behind the administrator's back.
for p in "${missing[@]}"; do
  [ "$p" = libboost1.81-dev ] || continue
  old=$({ dpkg-query -W -f='${Package} ${Status}\n' libboost1.74-dev libboost-dev 2>/dev/null ||
    true; } | awk '/install ok installed/ {printf "%s ", $1}')
  if [ -n "$old" ]; then
    cat >&2 <<MSG
deps.sh: the broker needs Boost 1.81 (libboost1.81-dev): its listeners use Asio's
cancellation slots, which Boost 1.74 does not have. Installing libboost1.81-dev here would
make apt remove the installed ${old% }, and every package that depends on it.
Nothing was installed or removed. Either remove ${old% } yourself
(apt-get remove ${old% }; check what apt says it would remove as well), or build on a
machine or container without it.
MSG
    exit 1
  fi
done

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
# --no-remove: should anything still need a package removed, apt stops instead.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends --no-remove \
  "${missing[@]}"
