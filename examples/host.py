#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""A host application for the embedding service, in Python with the standard library only.

    examples/host.py --service BIN --model-dir DIR [--query TEXT] [DOCUMENT ...]

Starts the service as a child process, asks for "info", embeds a handful of documents and a
query, and prints the documents ranked by cosine similarity to the query. Without documents on
the command line it uses a built-in set.

It shows the discipline a host needs:
- One writer and one reader. Requests go to the child's standard input from a writer thread, so
  that the host can write ahead (pipeline) without ever blocking on a full pipe while the child
  blocks on writing a large answer; the main thread reads the answers.
- Answers come strictly in request order, one line each. Each is matched to the oldest request
  still waiting, and its "id" is checked against that request's id.
- At most 16 texts per "embed": longer lists are split over several requests.
- "Could not embed texts" means the model directory did not load (the next "embed" tries the
  load again) or a text is over the limits; the host decides what to do, here it reports it.
- The service may exit (a crash, a kill, an unreadable input): its output then ends early, and
  the host reports the exit status and the one line the service writes on standard error.
- Closing the child's standard input ends the service; it exits with status 0.

Exit status: 0 after printing the ranking, 1 when the service could not embed or exited early.
"""

import argparse
import collections
import json
import math
import queue
import subprocess
import sys
import threading

MAX_TEXTS = 16  # texts per "embed" request

DOCUMENTS = [
    "The river runs through the old city to the sea.",
    "A small dog and a black cat live in our house.",
    "The company reported a good year for its business.",
    "Children learn to read and write at school.",
    "Search for a document that answers your question.",
    "The quick brown fox jumps over the lazy dog.",
]
QUERY = "Which document answers a search query?"


class ServiceFailure(Exception):
    """The service could not do what was asked; the message says what a user should know."""


class EmbeddingService:
    """One running service process, spoken to as a pipeline of requests."""

    def __init__(self, service, model_dir):
        self._process = subprocess.Popen([service, "--model-dir", model_dir], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._next_id = 1
        self._waiting = collections.deque()  # ids written and not yet answered, oldest first
        self._outbox = queue.Queue()  # request lines for the writer thread; None closes stdin
        self._writer = threading.Thread(target=self._write_requests, daemon=True)
        self._writer.start()
        self._status = None
        self._stderr = b""

    def _write_requests(self):
        stdin = self._process.stdin
        try:
            while (line := self._outbox.get()) is not None:
                stdin.write(line)
                stdin.flush()
        except OSError:
            pass  # the service has gone; the reader sees its output end and reports it
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def submit(self, op, texts=None):
        """Queues one request and returns its id; the answer is read later with receive()."""
        request_id = self._next_id
        self._next_id += 1
        request = {"id": request_id, "op": op}
        if texts is not None:
            request["texts"] = texts
        self._waiting.append(request_id)
        self._outbox.put((json.dumps(request, ensure_ascii=False) + "\n").encode("utf-8"))
        return request_id

    def receive(self):
        """Reads the answer to the oldest waiting request."""
        line = self._process.stdout.readline()
        if not line:
            raise ServiceFailure(self._exit_report())
        response = json.loads(line)
        expected = self._waiting.popleft()
        if response.get("id") != expected:
            raise ServiceFailure("answer %r does not belong to request %d" % (line[:80], expected))
        return response

    def close(self):
        """Closes the service's input, which ends it, and returns its exit status."""
        if self._status is None:
            self._outbox.put(None)
            self._writer.join()
            self._process.stdout.close()
            self._stderr = self._process.stderr.read()  # empty, or the one line of a failed exit
            self._process.stderr.close()
            self._status = self._process.wait()
        return self._status

    def _exit_report(self):
        status = self.close()
        if status < 0:
            return "the service was killed by signal %d" % -status
        note = self._stderr.decode("utf-8", "replace").strip()
        return "the service exited early with status %d%s" % (status, " (%s)" % note if note else "")


def embed_all(service, texts):
    """Submits texts in requests of at most MAX_TEXTS; returns their ids, in order."""
    return [service.submit("embed", texts[i:i + MAX_TEXTS]) for i in range(0, len(texts), MAX_TEXTS)]


def vectors_of(answers, ids):
    vectors = []
    for request_id in ids:
        answer = answers[request_id]
        if "error" in answer:
            raise ServiceFailure("request %d: %s (the model directory did not load, or a text is over "
                                 "the limits; a later \"embed\" retries the load)" % (request_id, answer["error"]))
        vectors.extend(answer["vectors"])
    return vectors


def cosine(a, b):
    dot = math.fsum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(math.fsum(x * x for x in a) * math.fsum(y * y for y in b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--service", required=True, help="the embedding_service program")
    parser.add_argument("--model-dir", required=True, help="directory with config.json, tokenizer.json, "
                                                           "model.safetensors")
    parser.add_argument("--query", default=QUERY)
    parser.add_argument("documents", nargs="*", default=DOCUMENTS)
    args = parser.parse_args()

    service = EmbeddingService(args.service, args.model_dir)
    try:
        # Everything is written ahead; the answers are then read in the same order.
        info_id = service.submit("info")
        document_ids = embed_all(service, args.documents)
        query_id = service.submit("embed", [args.query])
        answers = {}
        for _ in range(2 + len(document_ids)):
            answer = service.receive()
            answers[answer["id"]] = answer
        info = answers[info_id]
        documents = vectors_of(answers, document_ids)
        query = vectors_of(answers, [query_id])[0]
    except ServiceFailure as failure:
        print("host.py: %s" % failure, file=sys.stderr)
        service.close()
        return 1
    status = service.close()
    if status != 0:
        print("host.py: the service exited with status %d" % status, file=sys.stderr)
        return 1

    print("model %s, %d dimensions" % (info["model"], info["dim"]))
    print("query: %s" % args.query)
    ranking = sorted(((cosine(query, v), i) for i, v in enumerate(documents)), key=lambda p: (-p[0], p[1]))
    for rank, (score, i) in enumerate(ranking, 1):
        print("%d. %.6f  %s" % (rank, score, args.documents[i]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
