#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Embeds a corpus on a Dask cluster: the files of embed_corpus.py, byte for byte.

    embed_corpus_dask.py --scheduler ADDRESS --service BIN --model-dir DIR [--block-size B]
                         [--retries N] [--resume] [--format auto|json|text] [--text-key NAME]
                         [--id-key NAME] INPUT OUTPUT

Needs Debian's python3-distributed (run with /usr/bin/python3). INPUT, OUTPUT, the model
directory and the service must be at the same paths on every worker (shared storage), and
every worker must find this module, embed_corpus.py and the embedding_client package (the
examples/ and python/ folders of the source tree on PYTHONPATH, or the installed package).

How it works. A first pass over INPUT here checks it, counts its texts and cuts it into blocks
of --block-size texts (256 by default), each a (first byte, end byte, first line) range of the
file: the texts themselves never go through the scheduler. OUTPUT is created at its full size.
One task per block, keyed "embed-block-<index>", with --retries retries (2 by default): the
worker reads its byte range, embeds its texts through a service of its own thread and writes the
rows at the block's row offset in OUTPUT; then it writes the block's line numbers, ids and
refused texts to OUTPUT.blocks/<index>.json, which marks the block finished. A worker plugin
keeps one service per worker thread (an embedding_client.Client), pinned to a CPU of the
worker's affinity mask in turn (start each worker with a mask of its own, e.g. `taskset -c 1
dask worker ...`, so that two workers of one machine do not share a CPU) and ended with the
worker; a service that dies or hangs is started again by the client, a worker that dies has its
tasks run elsewhere by the scheduler.
At the end OUTPUT.lines, OUTPUT.ids and OUTPUT.refused are written from the markers in block
order, and OUTPUT.manifest.json as embed_corpus.py writes it, finished; OUTPUT.blocks is removed.
--resume redoes only the blocks without a marker, after checking the manifest as embed_corpus.py
does (model, input, block size, format, keys).

Exit status: 0 every text embedded; 3 some texts refused (NaN rows); 1 a block failed after its
retries (rerun with --resume); 2 bad arguments, input or files.
"""

import argparse
import json
import os
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
for _path in (HERE, os.path.join(HERE, "..", "python")):
    if _path not in sys.path:
        sys.path.insert(0, _path)
import embed_corpus as tool  # noqa: E402
from embedding_client import Client, TextsRefused, model_identity  # noqa: E402

PLUGIN = "embedding-services"
EXIT_OK, EXIT_STOPPED, EXIT_USAGE, EXIT_REFUSED = 0, 1, 2, 3


class ServicePlugin:
    """A Dask worker plugin: one embedding_client.Client per worker thread, started on first use,
    pinned to the worker's CPUs in turn, closed when the worker closes."""

    name = PLUGIN

    def __init__(self, service, model_dir, timeout=120.0):
        self.service = service
        self.model_dir = model_dir
        self.timeout = timeout

    def setup(self, worker=None):
        self.lock = threading.Lock()
        self.clients = {}  # thread id -> Client
        self.cpus = sorted(os.sched_getaffinity(0))

    def client(self):
        key = threading.get_ident()
        with self.lock:
            client = self.clients.get(key)
            if client is None:
                cpu = self.cpus[len(self.clients) % len(self.cpus)]
                client = self.clients[key] = Client(self.service, self.model_dir, cpu=cpu, timeout=self.timeout)
        return client

    def teardown(self, worker=None):
        with self.lock:
            clients, self.clients = list(self.clients.values()), {}
        for client in clients:
            client.kill()


def read_block(input_path, fmt, text_key, id_key, start, end, first_line, count):
    """[(line number, text, id)] of one block's byte range, parsed as embed_corpus.py parses it."""
    parser = tool.Input(input_path, fmt, text_key, id_key)
    with open(input_path, "rb") as f:
        f.seek(start)
        data = f.read(end - start)
    records = []
    for number, raw in enumerate(data.splitlines(keepends=True), first_line):
        line = tool.split_line(raw)
        if fmt == "text":
            records.append((number, line, None))
        elif line.strip(" \t"):
            text, key = parser._json_record(number, line)
            records.append((number, text, key))
    if len(records) != count:
        raise ValueError("%s bytes %d to %d hold %d texts, not %d: the file changed" % (
            input_path, start, end, len(records), count))
    return records


def embed_block(block, input_path, fmt, text_key, id_key, output, offset_bytes, dim, markers):
    """A task: embeds one block and writes its rows at their offset, then its marker."""
    from distributed import get_worker
    index, start, end, first_line, count = block
    records = read_block(input_path, fmt, text_key, id_key, start, end, first_line, count)
    client = get_worker().plugins[PLUGIN].client()
    texts = [text for _, text, _ in records]
    refused = {}
    try:
        rows = client.embed(texts, rows=True)
    except TextsRefused as error:
        refused = error.refused
        rows = [row if row is not None else struct.pack("<f", float("nan")) * dim for row in error.vectors]
    with open(output, "r+b") as f:
        f.seek(offset_bytes)
        f.write(b"".join(rows))
    marker = {"block": index, "lines": [n for n, _, _ in records], "ids": [k for _, _, k in records],
              "refused": [[records[i][0], answer] for i, answer in sorted(refused.items())]}
    tool.write_json_atomically(os.path.join(markers, "%08d.json" % index), marker)
    return index, len(refused)


def plan_blocks(source, block_size):
    """Checks and hashes the input in one pass; returns [(index, first byte, end byte, first line,
    texts)] per block."""
    numbers = [number for number, _, _ in source.records()]
    firsts = {numbers[i]: i // block_size for i in range(0, len(numbers), block_size)}
    starts = []
    offset = 0
    with open(source.path, "rb") as f:
        for number, raw in enumerate(f, 1):
            if number in firsts:
                starts.append((firsts[number], offset, number))
            offset += len(raw)
    blocks = []
    for i, (index, start, line) in enumerate(starts):
        end = starts[i + 1][1] if i + 1 < len(starts) else offset
        blocks.append((index, start, end, line, min(block_size, len(numbers) - index * block_size)))
    return blocks


def run(args):
    from distributed import Client as DaskClient, as_completed
    source = tool.Input(args.input, args.format, args.text_key, args.id_key)
    if source.stream:
        raise tool.UsageError("INPUT must be a file on storage the workers share, not a stream")
    output = os.path.abspath(args.output)
    markers = output + ".blocks"
    manifest = None
    existing = [p for p in tool.output_files(output) if os.path.exists(p)]
    if existing and not args.resume:
        raise tool.UsageError("%s exists: pass --resume to continue it, or remove it" % existing[0])
    if args.resume and os.path.exists(output):
        manifest = tool.read_manifest(output, "resumed")
        if not os.path.isdir(markers) and not manifest.get("finished"):
            raise tool.UsageError("%s is missing: the finished blocks are not known" % markers)
    blocks = plan_blocks(source, args.block_size)
    args.shard = (0, 1)
    args.output = output
    if manifest is not None:
        tool.check_resume(args, source, manifest)
        if manifest.get("finished"):
            tool.warn("%s is finished: nothing to do" % output)
            return EXIT_OK
    try:
        identity = model_identity(args.model_dir)
    except OSError as error:
        raise tool.UsageError("cannot read the model directory %s: %s" % (args.model_dir, error)) from None
    started = time.monotonic()
    with DaskClient(args.scheduler, timeout=30) as dask:
        dask.register_worker_plugin(ServicePlugin(args.service, os.path.abspath(args.model_dir)), name=PLUGIN)
        info = dask.submit(worker_info, key="embed-info", pure=False).result()
        identity = dict(identity, model=info.get("model"), dim=info.get("dim"))
        if manifest is not None:
            problems = tool.differences(manifest.get("model") or {}, identity, tool.MODEL_KEYS)
            if problems:
                raise tool.UsageError("%s was written with another model than %s: its manifest has %s" % (
                    output, args.model_dir, "; ".join(problems)))
        dim = identity["dim"]
        header = tool.NPY_HEADER_BYTES if output.endswith(".npy") else 0

        def write_manifest(rows, finished, refused=0):
            tool.write_json_atomically(tool.manifest_path(output), {
                "kind": tool.MANIFEST_KIND, "model": identity, "input": source.identity(), "shard": [0, 1],
                "block_size": args.block_size, "rows": rows, "texts": source.texts, "input_texts": source.texts,
                "refused": refused, "finished": finished})

        if manifest is None:
            with open(output, "wb") as f:
                if header:
                    f.write(tool.npy_header(source.texts, dim))
                f.truncate(header + 4 * dim * source.texts)
            os.makedirs(markers, exist_ok=True)
            write_manifest(0, False)
        done = {int(name[:8]) for name in os.listdir(markers) if name.endswith(".json") and name[:8].isdigit()}
        todo = [b for b in blocks if b[0] not in done]
        futures = [dask.submit(embed_block, b, source.path, source.fmt, source.text_key, source.id_key, output,
                               header + 4 * dim * b[0] * args.block_size, dim, markers,
                               key="embed-block-%d" % b[0], retries=args.retries, pure=False) for b in todo]
        failed = []
        for future in as_completed(futures):
            if future.status != "finished":
                failed.append(future.key)
        if failed:
            tool.warn("stopped: %d block%s failed after %d retries (%s); %d of %d blocks finished; run again with "
                      "--resume to continue" % (len(failed), "s" if len(failed) > 1 else "", args.retries,
                                                 ", ".join(sorted(failed)[:5]), len(blocks) - len(failed), len(blocks)))
            return EXIT_STOPPED
    lines, ids, refused = [], [], []
    for b in blocks:
        with open(os.path.join(markers, "%08d.json" % b[0]), encoding="utf-8") as f:
            marker = json.load(f)
        lines += marker["lines"]
        ids += marker["ids"]
        refused += marker["refused"]
    with open(output + ".lines", "w", encoding="ascii") as f:
        f.writelines("%d\n" % n for n in lines)
    if source.id_key is not None:
        with open(output + ".ids", "w", encoding="utf-8") as f:
            f.writelines("%s\n" % k for k in ids)
    if refused:
        with open(output + ".refused", "w", encoding="utf-8") as f:
            f.writelines("%d\t%s\n" % (n, answer) for n, answer in refused)
    write_manifest(len(lines), True, len(refused))
    for name in os.listdir(markers):
        os.remove(os.path.join(markers, name))
    os.rmdir(markers)
    elapsed = time.monotonic() - started
    tool.warn("%d of %d texts written (%d blocks, %d now, in %.1f s)%s; files: %s" % (
        len(lines), source.texts, len(blocks), len(todo), elapsed,
        "; %d refused (NaN rows, listed in %s.refused)" % (len(refused), output) if refused else "",
        ", ".join([output, output + ".lines"] + ([output + ".ids"] if source.id_key else []) +
                  ([output + ".refused"] if refused else []) + [tool.manifest_path(output)])))
    return EXIT_REFUSED if refused else EXIT_OK


def worker_info():
    from distributed import get_worker
    return get_worker().plugins[PLUGIN].client().info()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[2:]))
    parser.add_argument("--scheduler", required=True, help="the Dask scheduler, e.g. tcp://127.0.0.1:8786")
    parser.add_argument("--service", default="embedding_service", help="the embedding_service program")
    parser.add_argument("--model-dir", required=True, help="directory with config.json, tokenizer.json, "
                                                           "model.safetensors")
    parser.add_argument("--block-size", type=tool.positive, default=tool.DEFAULT_BLOCK, help="texts per task")
    parser.add_argument("--retries", type=int, default=2, help="retries of a failed task")
    parser.add_argument("--resume", action="store_true", help="redo only the blocks not finished")
    parser.add_argument("--format", choices=("auto", "json", "text"), default="auto")
    parser.add_argument("--text-key")
    parser.add_argument("--id-key")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args(argv)
    try:
        return run(args)
    except (tool.UsageError, OSError) as error:
        tool.warn(str(error))
        return EXIT_USAGE


if __name__ == "__main__":
    tool.PROGRAM = "embed_corpus_dask.py"
    sys.exit(main())
