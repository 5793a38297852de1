#!/usr/bin/env python3
"""Runs velk-scan on a Dask cluster and gathers its JSON lines into one file.

The files are split into tasks, each a run of velk-scan on one Dask worker: by shard
(--mode shards: task k runs `velk-scan --shard k/N PATH...`, every worker walks the paths
itself, so they must be mounted at the same place everywhere), or by file (--mode files:
the paths are walked here with `velk-scan --list` and each task gets a chunk of files).
Dask reschedules the tasks of a worker that is lost, and a task whose velk-scan fails is
tried again (--retries). The lines of all tasks are merged in walk order, and a file whose
SHA-256 was seen in another task is made a duplicate of the first, as one velk-scan over
all the paths would have written it.

    scripts/velk_dask.py --local 2 -o results.jsonl samples/
    scripts/velk_dask.py --scheduler tcp://scheduler:8786 --shards 64 -o results.jsonl /corpus
    scripts/velk_dask.py --local 4 --mode files --chunk 50 -- -r rules/ --timeout 60 samples/

Options after "--" go to velk-scan. Needs python3-distributed (Debian).
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile


def velk_scan_lines(velk_scan, arguments):
    """One velk-scan run on this worker; answers its output. Raises when it fails, so
    that Dask tries the task again."""
    with tempfile.TemporaryDirectory(prefix="velk_dask_") as tmp:
        out = os.path.join(tmp, "lines.jsonl")
        done = subprocess.run([velk_scan, "-q", "-o", out] + arguments,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise RuntimeError(f"velk-scan ended with status {done.returncode}: "
                               f"{done.stderr.decode(errors='replace')[-2000:]}")
        with open(out, "rb") as f:
            return f.read()


def raw_path(line):
    """The path of a line as bytes (path_bytes when the name is not UTF-8)."""
    if "path_bytes" in line:
        return base64.b64decode(line["path_bytes"])
    return line["path"].encode()


def walk(velk_scan, scan_options, paths):
    """The files velk-scan takes under the paths, in its walk order."""
    listed = subprocess.run([velk_scan, "-q", "--list"] + scan_options + paths,
                            stdout=subprocess.PIPE, check=True).stdout
    return [raw_path(json.loads(line)) for line in listed.splitlines() if line.strip()]


def merge(texts, order):
    """The lines of every task, in walk order, with duplicates across tasks marked."""
    lines = []
    for text in texts:
        for raw in text.splitlines():
            if raw.strip():
                lines.append(json.loads(raw))
    rank = {p: i for i, p in enumerate(order)}
    lines.sort(key=lambda line: (rank.get(raw_path(line), len(rank)), raw_path(line)))
    first = {}
    merged = []
    for line in lines:
        sha256 = line.get("sha256")
        if sha256 is None:
            merged.append(line)
            continue
        if sha256 not in first:
            if line["status"] != "duplicate":
                first[sha256] = line["path"]
                merged.append(line)
                continue
            # A duplicate whose original sorts after it: cannot happen in walk order.
            first[sha256] = line["duplicate_of"]
        duplicate = {k: line[k] for k in ("path", "path_bytes", "md5", "sha1", "sha256", "size") if k in line}
        duplicate.update(status="duplicate", time=line["time"], duplicate_of=first[sha256])
        merged.append(duplicate)
    return merged


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of the Dask scheduler (tcp://host:8786)")
    where.add_argument("--local", type=int, metavar="N", default=2,
                       help="start a local cluster of N worker processes (default 2)")
    parser.add_argument("--mode", choices=("shards", "files"), default="shards",
                        help="tasks by shard of the paths (default) or by chunk of files")
    parser.add_argument("--shards", type=int, default=0,
                        help="number of shards (default: four per worker)")
    parser.add_argument("--chunk", type=int, default=20, help="files per task with --mode files (default 20)")
    parser.add_argument("--jobs", type=int, default=1, help="velk-scan workers per task (default 1)")
    parser.add_argument("--retries", type=int, default=2, help="tries again a task whose velk-scan fails (default 2)")
    parser.add_argument("--velk-scan", default=shutil.which("velk-scan") or "velk-scan",
                        help="the velk-scan program, as the Dask workers find it")
    parser.add_argument("-o", "--output", help="JSON lines file (default: standard output)")
    parser.add_argument("rest", nargs=argparse.REMAINDER,
                        help="velk-scan options and the paths to scan (after --)")
    args = parser.parse_args()
    rest = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
    # The velk-scan options that take a value, so that the paths can be told apart.
    with_value = {"-r", "--rules", "-s", "--signatures", "--timeout", "--max-memory"}
    scan_options, paths, i = [], [], 0
    while i < len(rest):
        if rest[i] in with_value and i + 1 < len(rest):
            scan_options += rest[i:i + 2]
            i += 2
        elif rest[i].startswith("-"):
            scan_options.append(rest[i])
            i += 1
        else:
            paths.append(os.path.abspath(rest[i]))
            i += 1
    if not paths:
        parser.error("no path to scan")

    try:
        from dask.distributed import Client, LocalCluster, as_completed
    except ImportError:
        sys.exit("velk_dask.py needs Dask's distributed scheduler (Debian: python3-distributed)")

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.local, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    workers = max(1, len(client.scheduler_info()["workers"]))
    order = walk(args.velk_scan, [o for o in scan_options if o in ("-L", "--follow-symlinks")], paths)
    common = ["-j", str(args.jobs)] + scan_options
    tasks = []
    if args.mode == "shards":
        n = args.shards or 4 * workers
        for k in range(n):
            tasks.append(common + ["--shard", f"{k}/{n}"] + paths)
    else:
        files = [os.fsdecode(p) for p in order]
        for at in range(0, len(files), args.chunk):
            tasks.append(common + files[at:at + args.chunk])
    futures = [client.submit(velk_scan_lines, args.velk_scan, t, retries=args.retries, pure=False)
               for t in tasks]
    texts = [future.result() for future in as_completed(futures)]
    client.close()

    out = open(args.output, "w", encoding="utf-8") if args.output else sys.stdout
    for line in merge([t.decode("utf-8") for t in texts], order):
        out.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
        out.flush()
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
