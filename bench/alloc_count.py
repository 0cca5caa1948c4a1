#!/usr/bin/env python3
"""Prints the counters of bench/alloc_count.c: allocations, bytes, frees, reallocations.

Usage: alloc_count.py COUNTER_FILE
"""
import struct
import sys

with open(sys.argv[1], "rb") as f:
    print(*struct.unpack("<4Q", f.read(32)))
