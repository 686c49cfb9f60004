#!/usr/bin/env python3
"""Checks that includes go one way: no package includes a package listed after it below.

Run by hand from anywhere: scripts/check_layers.py. Prints each include that climbs and exits 1
when there is one. Keep the list in step with the libraries' DEPS in the CMakeLists.txt files.
"""
import pathlib
import re
import sys

# Lowest first; a file belongs to the longest entry its path starts with.
LAYERS = [
    "zarn-core", "ewma", "perks/quantile", "zarn-log", "robustly", "zarn-config", "zarn-xnet", "zarn-api-client", "zarn-security-gateway/client",
    "zarn-afd",
    "platform/mysql", "tests/support",
    "zarn-agents/options", "zarn-agents/proto/utils", "zarn-agents/queryagent/filter",
    "zarn-agents/queryagent/ratedetector", "zarn-agents/queryagent/tagrate",
    "zarn-agents/sys/locking", "zarn-agents/sys/ps", "zarn-agents/sys/taskthrottler",
    "zarn-agents/prof", "zarn-agents/action", "zarn-agents/eventreporter", "zarn-agents/signals",
    "zarn-agents/checkin", "zarn-agents/sendstuff", "zarn-agents/common", "zarn-agents/queries", "zarn-agents/features",
    "zarn-agents/afd", "zarn-agents/afd/tracker",
    "zarn-agents/tags", "zarn-agents/aws", "zarn-agents/aws/host", "zarn-agents/aws/slowlog", "zarn-agents/aws/tags", "zarn-agents/gcp",
    "zarn-agents/metricagent", "zarn-agents/dbagent",
    "bm-mysql-metrics/util", "bm-mysql-metrics/session", "bm-mysql-metrics/collectors",
    "bm-mysql-metrics/detectors", "bm-mysql-metrics/perfschema", "bm-mysql-metrics/explain",
    "bm-mysql-metrics/perfschemahistorylong", "bm-mysql-metrics/slowlog/parser", "bm-mysql-metrics/slowlog",
    "bm-mysql-metrics",
    "tools", "tests/integration", "bench", "fuzz",
]
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def layer(path):
    best = None
    for i, name in enumerate(LAYERS):
        if (path == name or path.startswith(name + "/")) and (best is None or len(name) > len(LAYERS[best])):
            best = i
    return best


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    bad = 0
    for f in sorted(root.rglob("*")):
        if f.suffix not in (".h", ".cpp") or "build" in f.relative_to(root).parts:
            continue
        rel = f.relative_to(root).as_posix()
        own = layer(rel)
        if own is None:
            continue
        for inc in INCLUDE.findall(f.read_text(errors="replace")):
            other = layer(inc)
            # Unit tests may use the shared test support whatever their package.
            if rel.endswith("_test.cpp") and LAYERS[other or 0] == "tests/support":
                continue
            if other is not None and other > own:
                print(f"{rel}: includes {inc} ({LAYERS[other]} is above {LAYERS[own]})")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
