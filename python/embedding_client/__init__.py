# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""A client of embedding_service, in Python with the standard library only.

    from embedding_client import Client, TextsRefused, ServiceError

    with Client("embedding_service", "model-dir", timeout=30) as client:
        print(client.info())                 # {"dim": 384, "id": 1, "model": "..."}
        vectors = client.embed(["hello world", "another text"])

Client starts the service as a child process and speaks to it as the service expects:
- The child gets an affinity mask of one CPU when `cpu` is given (so it computes on one thread
  there), its own session (a Ctrl-C on the host's terminal does not reach it), and SIGKILL as
  its parent-death signal: it never outlives the thread of the host that started it.
- start() asks for "info" and loads the model with an empty "embed" before any text is sent; a
  load the service refuses is tried again `load_attempts` times, `load_delay` seconds apart.
- Requests go to the child's standard input from a writer thread and answers are read by a
  reader thread, so neither side can block the other; embed() splits its texts into requests of
  at most 16 texts, writes them all ahead and matches each answer to the oldest request waiting.
- Every wait for an answer is bounded by `timeout` seconds (`start_timeout` while it starts and
  loads the model, the same by default). A service that ends (a crash, a
  kill) or does not answer in time (stopped, hung) is killed and started again, and the texts
  not yet answered are sent again; this happens at most `restarts` times in one call, and the
  next failure raises ServiceError.
- A request that the service refuses is sent again one text per request, so that only the texts
  refused on their own are reported: embed() then raises TextsRefused, which holds the service's
  answer for each refused text and the vectors of all the others.
- An answer that breaks the protocol (not one JSON object, another id, another number of
  vectors, a vector of another length) raises ServiceError: such a service is not trusted again.
- close() closes the child's standard input, which ends it, and returns its exit status.

ServiceProcess is the part below Client: one child process with its writer and reader threads,
for hosts that keep several services busy at once (the corpus tool does).
"""

import array
import collections
import ctypes
import hashlib
import json
import os
import queue
import signal
import struct
import subprocess
import sys
import threading
import time

__all__ = ["Client", "ServiceProcess", "Answer", "ServiceError", "TextsRefused", "MAX_TEXTS", "MAX_TEXT_BYTES",
           "encode_request", "describe_status", "refusal_hint", "model_identity"]

MAX_TEXTS = 16  # texts per "embed" request, the service's limit
MAX_TEXT_BYTES = 5 * 1024 * 1024  # UTF-8 bytes per text, the service's limit
_PR_SET_PDEATHSIG = 1


class ServiceError(Exception):
    """The service could not do what was asked; the message says what a user should know."""


class TextsRefused(Exception):
    """Some texts were refused on their own. `refused` maps the index of each refused text to the
    service's answer ("Could not embed texts", "Invalid request"); `vectors` holds the vectors of
    the texts in order, None for each refused one."""

    def __init__(self, refused, vectors):
        self.refused = refused
        self.vectors = vectors
        super().__init__("%d of %d texts refused: %s" % (len(refused), len(vectors), "; ".join(
            "text %d: %s" % (i, answer) for i, answer in sorted(refused.items())[:5])))


def refusal_hint(text):
    """Why the service refuses a text on its own, when the host can tell; None otherwise."""
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        return "the text is not valid UTF-8"
    if size > MAX_TEXT_BYTES:
        return "%d bytes, over the limit of %d bytes per text" % (size, MAX_TEXT_BYTES)
    return None


def describe_status(status, note=""):
    text = "was killed by signal %d" % -status if status < 0 else "exited with status %d" % status
    return text + (" (%s)" % note if note else "")


def encode_request(request_id, op, texts=None):
    """One request line as UTF-8 bytes."""
    body = {"id": request_id, "op": op}
    if texts is not None:
        body["texts"] = texts
    try:
        return (json.dumps(body, ensure_ascii=False) + "\n").encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate (text that was not UTF-8): sent as a JSON escape, which the service
        # refuses as it should, rather than as bytes that are not UTF-8, which would end it.
        return (json.dumps(body) + "\n").encode("ascii")


_FLOAT32_MAX = 3.4028234663852886e38


def _check_range(values):
    """OverflowError for a number beyond float32 (the service writes null, never such a number)."""
    try:
        low, high = min(values, default=0), max(values, default=0)
    except TypeError:  # a null among the numbers
        finite = [x for x in values if x is not None]
        low, high = min(finite, default=0), max(finite, default=0)
    if low < -_FLOAT32_MAX or high > _FLOAT32_MAX:
        raise OverflowError("a number beyond float32")


def _float32_row(values):
    """Float32 little-endian bytes of a vector; null components become NaN."""
    row = array.array("f", [float("nan") if x is None else x for x in values])
    if sys.byteorder == "big":
        row.byteswap()
    return row.tobytes()


class Answer:
    """One answer line, parsed: `id`, `error` (None or the service's text), `vectors` (None, lists of
    floats, or float32 little-endian rows when the process was started with rows=True), `fields`
    (the whole object), `problem` (why the line is not an answer at all, or None)."""

    __slots__ = ("id", "error", "vectors", "fields", "problem")

    def __init__(self, line, rows):
        self.id = self.error = self.vectors = self.fields = self.problem = None
        try:
            value = json.loads(line)
        except ValueError:
            value = None
        if not isinstance(value, dict):
            self.problem = "an answer that is not a JSON object: %r" % line[:100]
            return
        self.fields = value
        self.id = value.get("id")
        self.error = value.get("error")
        vectors = value.get("vectors")
        if vectors is None:
            if not isinstance(self.error, str) and "dim" not in value:
                self.problem = "an answer with neither vectors nor an error: %r" % line[:100]
            return
        if not isinstance(vectors, list) or not all(
                isinstance(v, list) and all(x is None or type(x) in (int, float) for x in v) for v in vectors):
            self.problem = "an answer whose vectors are not lists of numbers: %r" % line[:100]
            return
        try:
            for v in vectors:
                _check_range(v)
            self.vectors = [_float32_row(v) for v in vectors] if rows else vectors
        except OverflowError:
            self.problem = "an answer with a number out of float32 range: %r" % line[:100]


class ServiceProcess:
    """One running service: the child process, a writer thread (requests to its standard input) and a
    reader thread (answers from its standard output). Each answer, parsed, is put on `events` as
    (tag, "answer", Answer); the end of the output as (tag, "ended", (status, stderr text))."""

    def __init__(self, argv, events, tag=None, cpu=None, rows=False):
        self.argv = argv
        self.events = events
        self.tag = tag
        self.cpu = cpu
        libc = ctypes.CDLL(None, use_errno=True)
        parent = os.getpid()

        def prepare_child():
            # Runs in the child between fork and exec: only async-signal-safe work.
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})
            libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            if os.getppid() != parent:  # the parent died before the signal was armed
                os._exit(1)

        try:
            self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            start_new_session=True, preexec_fn=prepare_child)
        except (OSError, subprocess.SubprocessError) as error:
            raise ServiceError("cannot start %s: %s" % (argv[0], error)) from None
        self.pid = self.process.pid
        self._outbox = queue.Queue()
        self._writer = threading.Thread(target=self._write, daemon=True)
        self._reader = threading.Thread(target=self._read, args=(rows,), daemon=True)
        self._writer.start()
        self._reader.start()

    def send(self, request_id, op, texts=None):
        self._outbox.put(encode_request(request_id, op, texts))

    def _write(self):
        stdin = self.process.stdin
        try:
            while (line := self._outbox.get()) is not None:
                stdin.write(line)
                stdin.flush()
        except OSError:
            pass  # the process has gone; the reader reports it
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def _read(self, rows):
        stdout = self.process.stdout
        for line in stdout:
            self.events.put((self.tag, "answer", Answer(line, rows)))
        stdout.close()
        note = self.process.stderr.read().decode("utf-8", "replace").strip()
        self.process.stderr.close()
        self.events.put((self.tag, "ended", (self.process.wait(), note)))

    def close(self, timeout=None):
        """Closes the standard input, which ends a service that has answered everything; returns its
        exit status (None when it has not ended within `timeout` seconds)."""
        self._outbox.put(None)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        """Ends the process at once (a stopped one too) and waits for it."""
        self._outbox.put(None)
        if self.process.poll() is None:
            try:
                self.process.kill()
            except OSError:
                pass
        self.process.wait()
        self._reader.join()  # its output and standard error are closed


class Client:
    """One service process for one host thread; see the module's description."""

    def __init__(self, service, model_dir, cpu=None, timeout=60.0, restarts=1, load_attempts=3, load_delay=1.0,
                 start_timeout=None, log=None):
        self.argv = [service, "--model-dir", model_dir]
        self.model_dir = model_dir
        self.cpu = cpu
        self.timeout = timeout
        self.start_timeout = timeout if start_timeout is None else start_timeout
        self.restarts = restarts
        self.load_attempts = load_attempts
        self.load_delay = load_delay
        self.log = log or (lambda message: None)
        self._process = None
        self._events = None
        self._next_id = 1
        self._info = None
        self.starts = 0  # how many times a process was started

    @property
    def pid(self):
        return self._process.pid if self._process is not None else None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.close()
        else:
            self.kill()

    # -- the process -------------------------------------------------------------------------

    def start(self):
        """Starts the service, asks for "info" and loads the model. Raises ServiceError."""
        self.kill()
        self._events = queue.Queue()  # a fresh queue: nothing of an earlier process is read
        self._process = ServiceProcess(self.argv, self._events, cpu=self.cpu)
        self.starts += 1
        info = self._call("info")
        if info.error is not None or not isinstance(info.fields.get("dim"), int) or info.fields["dim"] <= 0:
            self.kill()
            raise ServiceError("the service answered \"info\" with %r" % info.fields)
        self._info = info.fields
        for attempt in range(1, self.load_attempts + 1):
            load = self._call("embed", [])
            if load.error is None and load.vectors == []:
                return
            if load.error is None:
                self.kill()
                raise ServiceError("the service answered an empty \"embed\" with %r" % load.fields)
            if attempt < self.load_attempts:
                self.log("the model directory %s did not load (%s); trying again in %g s" % (
                    self.model_dir, load.error, self.load_delay))
                time.sleep(self.load_delay)
        self.kill()
        raise ServiceError("the model directory %s did not load (%s, %d attempts)" % (
            self.model_dir, load.error, self.load_attempts))

    def _call(self, op, texts=None):
        """One request and its answer, within the timeout; a failure raises ServiceError."""
        request_id = self._take_id()
        self._process.send(request_id, op, texts)
        answer = self._receive(request_id, time.monotonic() + self.start_timeout)
        if isinstance(answer, str):
            self.kill()
            raise ServiceError("while starting, the service %s" % answer)
        return answer

    def _take_id(self):
        request_id = self._next_id
        self._next_id += 1
        return request_id

    def _receive(self, request_id, deadline=None):
        """The answer to request_id; a string saying what happened when the service ended or did not
        answer in time; ServiceError for an answer that breaks the protocol."""
        remaining = self.timeout if deadline is None else deadline - time.monotonic()
        try:
            _, kind, payload = self._events.get(timeout=max(remaining, 0))
        except queue.Empty:
            return "did not answer within %g s" % (self.timeout if deadline is None else self.start_timeout)
        if kind == "ended":
            return describe_status(*payload)
        if payload.problem is not None:
            self.kill()
            raise ServiceError("the service sent %s" % payload.problem)
        if payload.id != request_id and not (payload.id is None and payload.error == "Invalid request"):
            self.kill()
            raise ServiceError("the service answered request %d with the answer of %r" % (request_id, payload.id))
        return payload

    def info(self):
        """The service's "info" answer (asked once, when it started)."""
        if self._process is None:
            self.start()
        return dict(self._info)

    @property
    def dim(self):
        return self.info()["dim"]

    def close(self):
        """Closes the service's input, which ends it; returns its exit status (None if not started).
        A service that does not end within the timeout is killed."""
        if self._process is None:
            return None
        process, self._process = self._process, None
        status = process.close(self.timeout)
        if status is None:
            process.kill()
            status = process.process.returncode
        process._reader.join()
        return status

    def kill(self):
        if self._process is not None:
            process, self._process = self._process, None
            process.kill()

    # -- embedding ---------------------------------------------------------------------------

    def embed(self, texts, timeout=None, rows=False):
        """The vectors of `texts`, in order: lists of floats (float32 values widened exactly), or
        float32 little-endian rows of bytes with rows=True. Raises TextsRefused when some texts are
        refused on their own, ServiceError when the service fails more than `restarts` times."""
        if timeout is not None and timeout != self.timeout:
            saved, self.timeout = self.timeout, timeout
            try:
                return self.embed(texts, rows=rows)
            finally:
                self.timeout = saved
        if self._process is None:
            self.start()
        texts = list(texts)
        results = [None] * len(texts)
        refused = {}
        # Work to do: lists of indices, one request each; refused requests come back one by one.
        work = collections.deque(list(range(i, min(i + MAX_TEXTS, len(texts)))) for i in range(0, len(texts), MAX_TEXTS))
        failures = 0
        while work:
            waiting = collections.deque()
            for indices in work:
                request_id = self._take_id()
                self._process.send(request_id, "embed", [texts[i] for i in indices])
                waiting.append((request_id, indices))
            work.clear()
            while waiting:
                request_id, indices = waiting[0]
                answer = self._receive(request_id)
                if isinstance(answer, str):
                    failures += 1
                    unanswered = [i for _, ids in waiting for i in ids]
                    if failures > self.restarts:
                        self.kill()
                        raise ServiceError("the service %s again, with %d texts unanswered" % (answer, len(unanswered)))
                    self.log("the service %s with %d texts unanswered; starting it again and sending them again" % (
                        answer, len(unanswered)))
                    self.start()
                    work.extend(ids for _, ids in waiting)
                    break
                waiting.popleft()
                if answer.error is not None:
                    if len(indices) > 1:
                        work.extend([i] for i in indices)
                    else:
                        refused[indices[0]] = answer.error
                    continue
                dim = self._info["dim"]
                if answer.vectors is None or len(answer.vectors) != len(indices) or any(
                        len(v) != dim for v in answer.vectors):
                    self.kill()
                    raise ServiceError("the service answered %d texts with %s" % (len(indices), (
                        "no vectors" if answer.vectors is None else
                        "%d vectors of %s numbers" % (len(answer.vectors), sorted({len(v) for v in answer.vectors})))))
                for i, vector in zip(indices, answer.vectors):
                    results[i] = _float32_row(vector) if rows else vector
        if refused:
            raise TextsRefused(refused, results)
        return results


# -- the identity of a model directory -------------------------------------------------------

WEIGHT_SAMPLES, WEIGHT_SAMPLE_BYTES = 16, 64 * 1024


def _file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def model_identity(model_dir):
    """What makes the vectors of a model directory, cheaply: SHA-256 of config.json, of
    tokenizer.json and of model.safetensors's header (the names, types, shapes and offsets of its
    tensors), the weights file's size, and SHA-256 of 16 samples of 64 KiB spread over its tensors
    (so that two models of one shape differ too). OSError when a file cannot be read."""
    identity = {"config_sha256": _file_sha256(os.path.join(model_dir, "config.json")),
                "tokenizer_sha256": _file_sha256(os.path.join(model_dir, "tokenizer.json"))}
    weights = os.path.join(model_dir, "model.safetensors")
    size = os.path.getsize(weights)
    with open(weights, "rb") as f:
        start = f.read(8)
        length = min(struct.unpack("<Q", start)[0] if len(start) == 8 else 0, size)
        identity["weights_header_sha256"] = hashlib.sha256(start + f.read(length)).hexdigest()
        digest = hashlib.sha256()
        body = 8 + length
        for i in range(WEIGHT_SAMPLES):
            f.seek(body + (size - body) * i // WEIGHT_SAMPLES)
            digest.update(f.read(WEIGHT_SAMPLE_BYTES))
        identity["weights_sample_sha256"] = digest.hexdigest()
    identity["weights_size"] = size
    return identity
