"""Helper programs of the benchmarks, compiled from bench/ on first use (and again when their source changes)."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def compiled(name, next_to, libraries=()):
    """The program bench/<name>.cpp, built into the folder of the binary `next_to`; returns its path."""
    out = os.path.join(os.path.dirname(os.path.abspath(next_to)), name)
    src = os.path.join(HERE, name + ".cpp")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
        print(f"compiling {name} ...", file=sys.stderr)
        subprocess.run(["g++", "-O2", "-std=c++20", "-o", out, src, *libraries], check=True)
    return out
