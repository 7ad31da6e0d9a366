#!/usr/bin/python3
"""Benchmark of the Python module korvix (a program, not a test).

  1. extract_text over the shared corpus documents, 1 thread against 8
     threads (target: at least 5x on a machine with 8 cores or more);
  2. the time of one extract_text call against one LoadHwpText call of the
     C++ loader (build/bench/bench_loader_calls) on documents of about 1 MB
     (target: at most 10 % more).

usage: PYTHONPATH=build/python bench/bench_python.py [--corpus DIR]
           [--loader build/bench/bench_loader_calls] [--rounds N] [--calls N] [DOCUMENT...]
Build with -DCMAKE_BUILD_TYPE=Release for meaningful figures.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import korvix

HERE = Path(__file__).resolve().parent
# About 1 MB each: a table-rich HWP 5.0 document and a text-heavy HWP 3.0 one.
DEFAULT_DOCUMENTS = ["hwp5/rhwp__sungeo.hwp", "hwp3/rhwp__hwp3-sample10.hwp"]


def documents(corpus):
    found = []
    for folder in ("hwp3", "hwp5", "hwpx"):
        for path in sorted((corpus / folder).glob("*")):
            if path.is_file() and ".expected" not in path.name and not path.name.endswith((".streams", ".tsv")):
                found.append(str(path))
    return found


def read(path):
    try:
        return len(korvix.extract_text(path))
    except korvix.Error:
        return -1


def run(paths, threads, executor=ThreadPoolExecutor):
    t0 = time.perf_counter()
    if threads == 1:
        for p in paths:
            read(p)
    else:
        with executor(threads) as pool:
            list(pool.map(read, paths, chunksize=1 if executor is ThreadPoolExecutor else 16))
    return time.perf_counter() - t0


def threads_figure(corpus, rounds):
    paths = documents(corpus)
    total = sum(os.path.getsize(p) for p in paths)
    work = paths * rounds
    run(paths, 1)  # page cache
    one = min(run(work, 1) for _ in range(2))
    eight = min(run(work, 8) for _ in range(2))
    # What the machine gives eight workers that share nothing (other load on
    # the machine shows here too).
    processes = min(run(work, 8, ProcessPoolExecutor) for _ in range(2))
    print("corpus: %d documents, %.1f MB, x%d rounds" % (len(paths), total / 1e6, rounds))
    print("  1 thread : %7.3f s  %8.1f documents/s" % (one, len(work) / one))
    print("  8 threads: %7.3f s  %8.1f documents/s" % (eight, len(work) / eight))
    print("  8 processes (reference): %7.3f s  %8.1f documents/s" % (processes, len(work) / processes))
    print("  speed-up : %.2fx with threads, %.2fx with processes, on %d usable cores, load average %.1f"
          % (one / eight, one / processes, len(os.sched_getaffinity(0)), os.getloadavg()[0]))
    print("  (target: threads >= 5x on a machine with >= 8 free cores)")


def overhead_figure(document, loader, calls):
    r = subprocess.run([loader, document, str(calls)], capture_output=True, text=True)
    if r.returncode != 0:
        print("%s: %s" % (Path(document).name, r.stderr.strip()))
        return
    _, cpp_median, cpp_best = r.stdout.split()
    korvix.extract_text(document)
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        text = korvix.extract_text(document)
        times.append(time.perf_counter() - t0)
    py_median, py_best = statistics.median(times), min(times)
    print("%s (%.2f MB, %d characters of text)" % (Path(document).name, os.path.getsize(document) / 1e6, len(text)))
    print("  C++ LoadHwpText       : median %8.3f ms  best %8.3f ms" % (float(cpp_median) * 1e3, float(cpp_best) * 1e3))
    print("  Python extract_text   : median %8.3f ms  best %8.3f ms" % (py_median * 1e3, py_best * 1e3))
    print("  overhead              : %+.1f %% (median), %+.1f %% (best); target <= 10 %%"
          % ((py_median / float(cpp_median) - 1) * 100, (py_best / float(cpp_best) - 1) * 100))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=str(HERE.parent.parent / "shared" / "corpus"))
    parser.add_argument("--loader", default=str(HERE.parent / "build" / "bench" / "bench_loader_calls"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("documents", nargs="*")
    args = parser.parse_args()
    corpus = Path(args.corpus)
    if not corpus.is_dir():
        sys.exit("no corpus at %s (--corpus DIR)" % corpus)
    threads_figure(corpus, args.rounds)
    for document in args.documents or [str(corpus / d) for d in DEFAULT_DOCUMENTS]:
        overhead_figure(document, args.loader, args.calls)


if __name__ == "__main__":
    main()
