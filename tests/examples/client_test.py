#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""Tests of the embedding_client package against the real service on a small generated model, and
against the real service behind faulty_service.py, which kills it, hangs or garbles an answer.

    client_test.py --service BIN --model-dir DIR [unittest arguments, e.g. a test name]

Vectors are checked against the service's own answers to one text per request, read here
without the client.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from embedding_client import Client, ServiceError, TextsRefused  # noqa: E402

FAULTY = os.path.join(HERE, "faulty_service.py")
SERVICE = None
MODEL = None
LIMIT = 5 * 1024 * 1024
TEXTS = ["text number %d, " % i + "word " * (i % 9) for i in range(40)]


def reference(texts):
    process = subprocess.Popen([SERVICE, "--model-dir", MODEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    vectors = []
    for i, text in enumerate(texts):
        process.stdin.write(b'{"id":%d,"op":"embed","texts":[%s]}\n' % (i, json.dumps(text).encode("ascii")))
        process.stdin.flush()
        vectors.append(json.loads(process.stdout.readline())["vectors"][0])
    process.stdin.close()
    process.stdout.close()
    assert process.wait() == 0
    return vectors


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return not alive(pid)


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.expected = reference(TEXTS)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="client_test.")
        self.log = []

    def tearDown(self):
        self.dir.cleanup()

    def faulty(self, fault, after, once=False):
        """A client of the real service behind faulty_service.py."""
        os.environ.update(FAULT=fault, FAULT_AFTER=str(after), REAL_SERVICE=SERVICE)
        if once:
            os.environ["FAULT_ONCE"] = os.path.join(self.dir.name, "once")
        else:
            os.environ.pop("FAULT_ONCE", None)
        return Client(FAULTY, MODEL, timeout=10, load_delay=0.1, log=self.log.append)

    def test_embeds_in_requests_of_sixteen_with_the_service_bits(self):
        with Client(SERVICE, MODEL, cpu=sorted(os.sched_getaffinity(0))[-1]) as client:
            self.assertEqual(client.info()["dim"], 384)
            with open("/proc/%d/status" % client.pid) as f:
                allowed = [line.split()[1] for line in f if line.startswith("Cpus_allowed_list")]
            self.assertEqual(allowed, [str(sorted(os.sched_getaffinity(0))[-1])])
            self.assertEqual(client.embed(TEXTS), self.expected)
            self.assertEqual(client.embed([]), [])
            rows = client.embed(TEXTS[:3], rows=True)
            self.assertEqual(rows, [struct.pack("<384f", *v) for v in self.expected[:3]])
            self.assertEqual(client.starts, 1)
            pid = client.pid
        self.assertFalse(alive(pid))

    def test_a_service_that_dies_is_started_again_once(self):
        # info, load, then two requests answered; the third kills the service (once).
        client = self.faulty("kill", 4, once=True)
        with client:
            self.assertEqual(client.embed(TEXTS), self.expected)
            self.assertEqual(client.starts, 2)
        self.assertIn("was killed by signal 9 with 8 texts unanswered; starting it again", self.log[0])
        # A service that dies every time: the second death in one call is an error.
        # info, load and one request answered: the first start dies with 24 texts unanswered, the
        # second (info, load, 16 texts) with 8.
        client = self.faulty("kill", 3)
        with client, self.assertRaisesRegex(ServiceError, "killed by signal 9 again, with 8 texts unanswered"):
            client.embed(TEXTS)
        self.assertIsNone(client.pid)

    def test_a_stopped_service_times_out_and_is_replaced(self):
        # A restart's "info" and load may take longer than an answer on a busy machine.
        # Answers take well under 3 s even in a sanitizer build on a busy machine.
        with Client(SERVICE, MODEL, timeout=3.0, start_timeout=30, log=self.log.append) as client:
            stopped = client.pid
            os.kill(stopped, signal.SIGSTOP)
            started = time.monotonic()
            self.assertEqual(client.embed(TEXTS[:20]), self.expected[:20])
            self.assertLess(time.monotonic() - started, 20)
            self.assertTrue(wait_gone(stopped), "the stopped service was left behind")
            self.assertEqual(client.starts, 2)
            self.assertIn("did not answer within 3 s with 20 texts unanswered", self.log[0])
        # A service that hangs every time: an error after the second timeout, not a wait forever.
        client = self.faulty("hang", 3)
        client.timeout, client.start_timeout = 3.0, 30
        with client:
            started = time.monotonic()
            with self.assertRaisesRegex(ServiceError, "did not answer within 3 s again"):
                client.embed(TEXTS)
            self.assertLess(time.monotonic() - started, 40)

    def test_refused_texts_are_reported_with_the_answer_and_the_rest_are_right(self):
        texts = TEXTS[:20]
        texts[3] = "x" * (LIMIT + 1)
        texts[17] = "lone \udc80 surrogate"
        with Client(SERVICE, MODEL) as client:
            with self.assertRaises(TextsRefused) as caught:
                client.embed(texts)
            self.assertEqual(caught.exception.refused, {3: "Could not embed texts", 17: "Invalid request"})
            vectors = caught.exception.vectors
            self.assertEqual([v for i, v in enumerate(vectors) if i not in (3, 17)],
                             [v for i, v in enumerate(self.expected[:20]) if i not in (3, 17)])
            self.assertIsNone(vectors[3])
            # The service goes on: no restart for a refusal.
            self.assertEqual(client.embed(TEXTS[:2]), self.expected[:2])
            self.assertEqual(client.starts, 1)

    def test_answers_out_of_the_protocol_are_errors(self):
        cases = [("id", "answered request 3 with the answer of 103"),
                 ("count", "answered 16 texts with 15 vectors"),
                 ("length", r"answered 16 texts with 16 vectors of \[383, 384\] numbers"),
                 ("range", "a number out of float32 range"),
                 ("text", "an answer that is not a JSON object")]
        for fault, message in cases:
            with self.subTest(fault=fault):
                client = self.faulty(fault, 2)
                with client, self.assertRaisesRegex(ServiceError, message):
                    client.embed(TEXTS)
                self.assertIsNone(client.pid)

    def test_a_model_that_does_not_load(self):
        client = Client(SERVICE, os.path.join(self.dir.name, "none"), load_attempts=2, load_delay=0.1,
                        log=self.log.append)
        with self.assertRaisesRegex(ServiceError, "did not load \\(Could not embed texts, 2 attempts\\)"):
            client.start()
        self.assertEqual(len(self.log), 1)
        self.assertIsNone(client.pid)
        with self.assertRaisesRegex(ServiceError, "cannot start"):
            Client(os.path.join(self.dir.name, "no-such-program"), MODEL).start()

    def test_the_service_ends_with_its_host(self):
        # A host killed with SIGKILL cannot close anything: the service still goes.
        host = subprocess.Popen([sys.executable, "-c", """
import os, sys, time
sys.path.insert(0, sys.argv[1])
from embedding_client import Client
client = Client(sys.argv[2], sys.argv[3])
client.start()
print(client.pid, flush=True)
time.sleep(60)
""", os.path.join(HERE, "..", "..", "python"), SERVICE, MODEL], stdout=subprocess.PIPE)
        pid = int(host.stdout.readline())
        self.assertTrue(alive(pid))
        host.kill()
        host.wait()
        host.stdout.close()
        self.assertTrue(wait_gone(pid), "the service outlived its host")


if __name__ == "__main__":
    from test_arguments import service_and_model
    SERVICE, MODEL, unittest_argv = service_and_model(sys.argv)
    unittest.main(argv=unittest_argv)
