#!/usr/bin/env python3
"""Who allocates, per forwarded request: reads a dump of bench/callgrind_forward.sh made with
BENCH_VALGRIND_ARGS="--separate-callers8=malloc" (callgrind then tells each chain of callers of
malloc apart) and prints the chains with their calls of malloc per request, most first.

Usage: bench/malloc_callers.py CALLGRIND_OUT REQUESTS [FRAMES]
FRAMES: callers shown per chain (default 4); allocator and Asio frames are left out.
"""
import collections
import re
import sys

# Frames that say nothing about who asked: the allocator itself and the event loop around it.
NOISE = re.compile(
    r"^(operator new|memalign|_mid_memalign.*|aligned_alloc|posix_memalign|"
    r"boost::asio::detail::(scheduler|executor_op|executor_function|awaitable_thread|"
    r"epoll_reactor).*)$")


def short(frame):
    frame = frame.replace("(anonymous namespace)::", "")
    for _ in range(8):
        frame = re.sub(r"<[^<>]*>", "", frame)
    for _ in range(3):
        frame = re.sub(r"\([^()]*\)", "", frame)
    frame = frame.replace(" [clone .actor]", "").replace("[abi:cxx11]", "")
    return frame.strip()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    path, requests = sys.argv[1], float(sys.argv[2])
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    calls = collections.Counter()
    target = None
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("cfn="):
                target = line[4:].strip()
            elif line.startswith("calls=") and target is not None:
                if target == "malloc" or target.startswith("malloc'"):
                    chain = [short(p) for p in target.split("'")[1:]]
                    chain = [p for p in chain if not NOISE.match(p)]
                    calls[" < ".join(chain[:frames])] += int(line[6:].split()[0])
                target = None
    total = sum(calls.values())
    print(f"{total / requests:6.2f}  calls of malloc per request in all")
    for chain, n in calls.most_common():
        if n / requests < 0.05:
            break
        print(f"{n / requests:6.2f}  {chain}")


if __name__ == "__main__":
    main()
