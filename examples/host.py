#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""A host application for the embedding service, in Python with the standard library only.

    examples/host.py --service BIN --model-dir DIR [--timeout SECONDS] [--query TEXT] [DOCUMENT ...]

Starts the service as a child process, asks for "info", embeds a handful of documents and a
query, and prints the documents ranked by cosine similarity to the query. Without documents on
the command line it uses a built-in set.

It speaks to the service through the embedding_client package (python/embedding_client in the
source tree, installed with the package for the system Python), which does what a host must:
- starts the service with its own session and a parent-death signal, asks for "info" and loads
  the model with an empty "embed" before the first text, trying a refused load again;
- writes requests from one thread and reads answers on another, at most 16 texts per request,
  each answer checked against its request (id, number of vectors, their length);
- waits at most --timeout seconds for each answer (the service has no time limit of its own: a
  stopped or hung service would otherwise be waited for forever); a service that ends or does
  not answer in time is killed and started again once, and the texts not yet answered are sent
  again;
- reports texts the service refuses (over 5 MiB, not valid UTF-8) with the service's answer;
- ends the service by closing its standard input.

Exit status: 0 after printing the ranking, 1 when the service could not start, load the model or
embed, or failed twice.
"""

import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
# The embedding_client package: in the source tree beside examples/; installed, under the prefix's
# lib/python3/dist-packages (on the system Python's path when the prefix is /usr).
for _path in (os.path.join(HERE, "..", "python"), os.path.join(HERE, "..", "..", "..", "..", "lib", "python3",
                                                                 "dist-packages")):
    if os.path.isdir(os.path.join(_path, "embedding_client")):
        sys.path.insert(0, _path)
        break
from embedding_client import Client, ServiceError, TextsRefused  # noqa: E402

DOCUMENTS = [
    "The river runs through the old city to the sea.",
    "A small dog and a black cat live in our house.",
    "The company reported a good year for its business.",
    "Children learn to read and write at school.",
    "Search for a document that answers your question.",
    "The quick brown fox jumps over the lazy dog.",
]
QUERY = "Which document answers a search query?"


def cosine(a, b):
    dot = math.fsum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(math.fsum(x * x for x in a) * math.fsum(y * y for y in b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--service", default="embedding_service", help="the embedding_service program")
    parser.add_argument("--model-dir", required=True, help="directory with config.json, tokenizer.json, "
                                                           "model.safetensors")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for each answer")
    parser.add_argument("--query", default=QUERY)
    parser.add_argument("documents", nargs="*", default=DOCUMENTS)
    args = parser.parse_args()

    def log(message):
        print("host.py: %s" % message, file=sys.stderr)

    client = Client(args.service, args.model_dir, timeout=args.timeout, log=log)
    try:
        client.start()
        info = client.info()
        vectors = client.embed(args.documents + [args.query])
    except TextsRefused as refused:
        client.close()
        for i, answer in sorted(refused.refused.items()):
            log("text %d refused by the service: %s" % (i + 1, answer))
        return 1
    except ServiceError as failure:
        log(str(failure))
        client.kill()
        return 1
    status = client.close()
    if status != 0:
        log("the service exited with status %d" % status)
        return 1
    documents, query = vectors[:-1], vectors[-1]

    print("model %s, %d dimensions" % (info["model"], info["dim"]))
    print("query: %s" % args.query)
    ranking = sorted(((cosine(query, v), i) for i, v in enumerate(documents)), key=lambda p: (-p[0], p[1]))
    for rank, (score, i) in enumerate(ranking, 1):
        print("%d. %.6f  %s" % (rank, score, args.documents[i]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
