#!/usr/bin/python3
# SPDX-FileCopyrightText: The Morvane mbox authors
# SPDX-License-Identifier: LGPL-2.1-or-later

"""The peer measurement: the operations of mboxbench done with Python's
standard mailbox module, printing the same JSON lines.

    python_mailbox.py --op keys|get_bytes|headers|add|remove --file FILE
                      [--runs N] [--work-dir DIR] [--append-source FILE]
                      [--append-count N]

add and remove change a copy of FILE, made before the clock starts; like
mboxbench's append and purge they include building the table of contents.
"""

import argparse
import json
import mailbox
import os
import shutil
import sys
import time


def report(args, run, seconds, messages, checksum):
    size = os.path.getsize(args.file)
    print(json.dumps({
        "op": args.op, "file": args.file, "run": run, "bytes": size,
        "messages": messages, "seconds": round(seconds, 6),
        "mib_per_s": round(size / 1048576 / seconds, 1), "checksum": checksum,
    }), flush=True)


def bench_keys(args):
    for run in range(args.runs):
        start = time.perf_counter()
        box = mailbox.mbox(args.file, create=False)
        keys = box.keys()
        seconds = time.perf_counter() - start
        box.close()
        report(args, run, seconds, len(keys), len(keys))


def bench_reads(args, headers_only):
    box = mailbox.mbox(args.file, create=False)
    keys = box.keys()
    for run in range(args.runs):
        checksum = 0
        start = time.perf_counter()
        for key in keys:
            if headers_only:
                # The separator line and the header lines, as
                # readMessageHeaders() returns them.
                part = box.get_file(key, from_=True)
                for line in iter(part.readline, b""):
                    if line == b"\n":
                        break
                    checksum += len(line)
            else:
                checksum += len(box.get_bytes(key))
        seconds = time.perf_counter() - start
        report(args, run, seconds, len(keys), checksum)
    box.close()


def work_copy(args):
    return os.path.join(args.work_dir, os.path.basename(args.file) + ".pywork")


def bench_add(args):
    source = mailbox.mbox(args.append_source, create=False)
    messages = [source.get_bytes(key) for key in source.keys()[:args.append_count]]
    source.close()
    if len(messages) < args.append_count:
        sys.exit("python_mailbox: the append source holds too few messages")
    work = work_copy(args)
    shutil.copyfile(args.file, work)
    size = os.path.getsize(args.file)
    for run in range(args.runs):
        start = time.perf_counter()
        box = mailbox.mbox(work, create=False)
        for message in messages:
            box.add(message)
        box.flush()
        count = len(box)
        box.close()
        seconds = time.perf_counter() - start
        report(args, run, seconds, count, os.path.getsize(work))
        os.truncate(work, size)
    os.remove(work)


def bench_remove(args):
    work = work_copy(args)
    for run in range(args.runs):
        shutil.copyfile(args.file, work)
        start = time.perf_counter()
        box = mailbox.mbox(work, create=False)
        keys = box.keys()
        for key in keys[::2]:
            box.remove(key)
        box.flush()
        box.close()
        seconds = time.perf_counter() - start
        report(args, run, seconds, len(keys), len(keys) - len(keys[::2]))
    os.remove(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--op", required=True,
                        choices=["keys", "get_bytes", "headers", "add", "remove"])
    parser.add_argument("--file", required=True)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--work-dir")
    parser.add_argument("--append-source")
    parser.add_argument("--append-count", type=int, default=1000)
    args = parser.parse_args()
    if not args.work_dir:
        args.work_dir = os.path.dirname(os.path.abspath(args.file))
    if args.op == "keys":
        bench_keys(args)
    elif args.op in ("get_bytes", "headers"):
        bench_reads(args, args.op == "headers")
    elif args.op == "add":
        if not args.append_source:
            sys.exit("python_mailbox: add needs --append-source")
        bench_add(args)
    else:
        bench_remove(args)


if __name__ == "__main__":
    main()
