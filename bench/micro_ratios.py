#!/usr/bin/env python3
"""Prints each micro-benchmark's time per iteration as a ratio to its reference (same run)."""
import json
import sys

REFERENCE = {
    "BM_CleanDisplayName": "BM_Reference_SplitNames",
    "BM_ParsePartStem": "BM_Reference_SplitNames",
    "BM_ParseSRT": "BM_Reference_SplitLines",
    "BM_ParseASS": "BM_Reference_SplitLines",
    "BM_FormatSRT": "BM_Reference_SplitLines",
    "BM_CleanAndDedupeCues": "BM_Reference_SplitLines",
}

with open(sys.argv[1]) as f:
    runs = {b["name"]: b for b in json.load(f)["benchmarks"]}
print("micro-benchmarks (CPU time per iteration, ratio to the reference of the same run)")
for name, ref in REFERENCE.items():
    if name not in runs or ref not in runs:
        continue
    b, r = runs[name], runs[ref]
    print(f"  {name:24} {b['cpu_time']:12.1f} {b['time_unit']}  {b['cpu_time'] / r['cpu_time']:7.1f}x {ref}")
