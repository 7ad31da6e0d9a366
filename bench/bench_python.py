#!/usr/bin/python3
"""Benchmark of the Python module korvix (a program, not a test).

  1. extract_text over the shared corpus documents, 1 thread against 8
     threads (target: at least 5x on a machine with 8 cores or more);
  2. the time of one extract_text call against one LoadHwpText call of the
     C++ loader (build/bench/bench_loader_calls) on documents of about 1 MB
     (target: at most 10 % more);
  3. with --dask N: N documents (hard links to corpus documents in a temporary
     folder) through korvix.dask on a LocalCluster of 2 worker processes into
     JSON Lines files, against `korvix-text --jsonl -j 2` on the same files
     (target: Dask within 2x).

usage: PYTHONPATH=build/python bench/bench_python.py [--corpus DIR]
           [--loader build/bench/bench_loader_calls] [--rounds N] [--calls N]
           [--dask N [--tool build/tools/korvix-text]] [DOCUMENT...]
Build with -DCMAKE_BUILD_TYPE=Release for meaningful figures.
"""
import argparse
import os
import shutil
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


def dask_figure(corpus, count, tool):
    import tempfile

    import dask
    import distributed

    import korvix.dask

    sources = documents(corpus)
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i in range(count):
            source = sources[i % len(sources)]
            target = os.path.join(tmp, "%05d%s" % (i, Path(source).suffix))
            try:
                os.link(source, target)
            except OSError:
                shutil.copyfile(source, target)
            paths.append(target)
        listing = "".join(p + "\n" for p in paths).encode()
        size = sum(os.path.getsize(p) for p in set(sources))

        help_text = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
        if "--jobs" in help_text and "--jsonl" in help_text:
            def tool_run():
                with open(os.path.join(tmp, "tool.jsonl"), "wb") as out:
                    subprocess.run([tool, "--jsonl", "-j", "2", "--no-progress", "--files-from", "-"],
                                   input=listing, stdout=out, stderr=subprocess.DEVNULL)
            label = "korvix-text --jsonl -j 2"
        else:
            # Until the tool has -j and --jsonl: two processes over halves of the list.
            def tool_run():
                halves = [paths[: count // 2], paths[count // 2 :]]
                procs = [subprocess.Popen([tool, *h], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                         for h in halves]
                for p in procs:
                    p.wait()
            label = "2 x korvix-text (no -j/--jsonl yet)"
        tool_run()
        t0 = time.perf_counter()
        tool_run()
        tool_seconds = time.perf_counter() - t0

        def dask_seconds(environ):
            with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}), \
                    distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                             dashboard_address=None, silence_logs=40) as cluster, \
                    distributed.Client(cluster):
                def dask_run(name):
                    bag = korvix.dask.extract_bag(paths, partition_size=max(1, count // 20))
                    korvix.dask.to_jsonl(bag, os.path.join(tmp, name))
                dask_run("warm")
                t0 = time.perf_counter()
                dask_run("out")
                return time.perf_counter() - t0

        # Dask starts workers with MALLOC_TRIM_THRESHOLD_ set, which fixes
        # glibc's mmap threshold: every large buffer is mapped and unmapped
        # again. Measured with that default and without it.
        default_environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
        without_trim = {k: v for k, v in default_environ.items() if k != "MALLOC_TRIM_THRESHOLD_"}
        figures = [("Dask's worker environment", dask_seconds(default_environ)),
                   ("without MALLOC_TRIM_THRESHOLD_", dask_seconds(without_trim))]
    print("%d documents (%d distinct, %.1f MB of them)" % (count, len(sources), size / 1e6))
    print("  %-40s: %7.3f s  %8.1f documents/s" % (label, tool_seconds, count / tool_seconds))
    for what, seconds in figures:
        print("  %-40s: %7.3f s  %8.1f documents/s  %.2fx the tool's time (target <= 2x)"
              % ("korvix.dask, 2 workers, " + what, seconds, count / seconds, seconds / tool_seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=str(HERE.parent.parent / "shared" / "corpus"))
    parser.add_argument("--loader", default=str(HERE.parent / "build" / "bench" / "bench_loader_calls"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--dask", type=int, default=0, metavar="N")
    parser.add_argument("--tool", default=str(HERE.parent / "build" / "tools" / "korvix-text"))
    parser.add_argument("documents", nargs="*")
    args = parser.parse_args()
    corpus = Path(args.corpus)
    if not corpus.is_dir():
        sys.exit("no corpus at %s (--corpus DIR)" % corpus)
    if args.dask:
        dask_figure(corpus, args.dask, args.tool)
        return
    threads_figure(corpus, args.rounds)
    for document in args.documents or [str(corpus / d) for d in DEFAULT_DOCUMENTS]:
        overhead_figure(document, args.loader, args.calls)


if __name__ == "__main__":
    main()
