#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Nearest neighbours of a query in a corpus embedded by embed_corpus.py, standard library only.

    examples/search.py --service BIN --model-dir DIR [--top N] [--input CORPUS] VECTORS QUERY

Embeds QUERY through the embedding_client package and ranks the rows of VECTORS (the .npy or raw
float32 output of embed_corpus.py) by their dot product with it (the vectors have unit length,
so this is their cosine similarity); prints the N best (10 by default): score, input line
number, id (when the corpus was embedded with --id-key) and text. The texts are read from the
input lines named in VECTORS.lines, in the input named by VECTORS.manifest.json (or --input), with
the format and text key written there. Rows of refused texts (NaN) are left out.

The model directory must be the one the corpus was embedded with: the model's identity is
compared with the manifest's, and another model is refused.

Exit status: 0 after printing the ranking; 1 the service failed; 2 bad arguments or files.
"""

import argparse
import array
import heapq
import json
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
# The embedding_client package: in the source tree beside examples/; installed, under the prefix's
# lib/python3/dist-packages (examples are installed in share/doc/embedding-service/examples/).
for _path in (os.path.join(HERE, "..", "python"), os.path.join(HERE, "..", "..", "..", "..", "lib", "python3",
                                                                 "dist-packages")):
    if os.path.isdir(os.path.join(_path, "embedding_client")):
        sys.path.insert(0, _path)
        break
from embedding_client import Client, ServiceError, TextsRefused, model_identity  # noqa: E402

MODEL_KEYS = ("config_sha256", "tokenizer_sha256", "weights_header_sha256", "weights_sample_sha256", "weights_size")


class Failure(Exception):
    pass


def read_rows(path, dim):
    """The rows of an output of embed_corpus.py, as arrays of float32."""
    with open(path, "rb") as f:
        data = f.read()
    start = 0
    if path.endswith(".npy"):
        if data[:6] != b"\x93NUMPY":
            raise Failure("%s: not a .npy file" % path)
        start = 10 + struct.unpack("<H", data[8:10])[0]
    body = memoryview(data)[start:]
    if len(body) % (4 * dim):
        raise Failure("%s: %d bytes of rows, not a whole number of rows of %d numbers" % (path, len(body), dim))
    rows = []
    for offset in range(0, len(body), 4 * dim):
        row = array.array("f")
        row.frombytes(body[offset:offset + 4 * dim])
        if sys.byteorder == "big":
            row.byteswap()
        rows.append(row)
    return rows


def read_lines(path):
    with open(path, "rb") as f:
        return [line for line in f.read().split(b"\n")[:-1]]


def texts_of(input_path, fmt, text_key, wanted):
    """{line number: text} of the wanted lines of the input."""
    found = {}
    with open(input_path, "rb") as f:
        for number, raw in enumerate(f, 1):
            if number in wanted:
                line = raw.rstrip(b"\n").rstrip(b"\r").decode("utf-8", "replace")
                if fmt == "json":
                    value = json.loads(line)
                    line = value if isinstance(value, str) else value.get(text_key or "text")
                found[number] = line
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[2:]))
    parser.add_argument("--service", default="embedding_service", help="the embedding_service program")
    parser.add_argument("--model-dir", required=True, help="the model directory the corpus was embedded with")
    parser.add_argument("--top", type=int, default=10, help="how many rows to print")
    parser.add_argument("--input", help="the corpus file (default: the one the manifest names)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for the answer")
    parser.add_argument("vectors", help="an output of embed_corpus.py")
    parser.add_argument("query")
    args = parser.parse_args()
    try:
        try:
            with open(args.vectors + ".manifest.json", encoding="utf-8") as f:
                manifest = json.load(f)
            model = model_identity(args.model_dir)
        except (OSError, ValueError) as error:
            raise Failure(str(error)) from None
        wrong = [key for key in MODEL_KEYS if manifest.get("model", {}).get(key) != model.get(key)]
        if wrong:
            raise Failure("%s was embedded with another model than %s (%s differ)" % (
                args.vectors, args.model_dir, ", ".join(wrong)))
        source = manifest.get("input", {})
        input_path = args.input or source.get("path")
        if not input_path or input_path == "-":
            raise Failure("the corpus was read from standard input: name its file with --input")
        try:
            dim = manifest["model"]["dim"]
            rows = read_rows(args.vectors, dim)
            numbers = [int(n) for n in read_lines(args.vectors + ".lines")]
            ids = None
            if source.get("id_key") is not None:
                ids = [json.loads(n.decode("utf-8")) for n in read_lines(args.vectors + ".ids")]
        except (OSError, ValueError, KeyError) as error:
            raise Failure(str(error)) from None
        if len(numbers) != len(rows) or (ids is not None and len(ids) != len(rows)):
            raise Failure("%s: %d rows, %d line numbers%s" % (args.vectors, len(rows), len(numbers), (
                "" if ids is None else ", %d ids" % len(ids))))
        with Client(args.service, args.model_dir, timeout=args.timeout) as client:
            query = client.embed([args.query])[0]
    except (Failure, ServiceError, TextsRefused) as error:
        print("search.py: %s" % error, file=sys.stderr)
        return 1 if isinstance(error, (ServiceError, TextsRefused)) else 2
    scores = ((math.fsum(a * b for a, b in zip(query, row)), i) for i, row in enumerate(rows))
    best = heapq.nsmallest(args.top, ((-score, i) for score, i in scores if not math.isnan(score)))
    texts = texts_of(input_path, source.get("format"), source.get("text_key"), {numbers[i] for _, i in best})
    print("query: %s" % args.query)
    for rank, (score, i) in enumerate(best, 1):
        label = "" if ids is None else "  [%s]" % ids[i]
        print("%d. %.6f  line %d%s  %s" % (rank, -score, numbers[i], label, texts.get(numbers[i], "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
