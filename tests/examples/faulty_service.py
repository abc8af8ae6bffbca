#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
"""A stand-in for embedding_service that runs the real one and fails on purpose.

    FAULT=kill|hang|none|id|count|length|range|text FAULT_AFTER=N [FAULT_ONCE=FILE] [AFFINITY_LOG=DIR] \
        REAL_SERVICE=BIN faulty_service.py --model-dir DIR

Passes the first N request lines to REAL_SERVICE and its answers back, then, on reading line
N + 1, once the first N are answered: "kill" kills the service and then itself with SIGKILL, as
a crash would; "hang" stops passing lines on and answers nothing more until its input ends.
With FAULT_ONCE, the fault happens only while FILE does not exist, and creates it: one process
fails once. The other faults pass every line on but change answer N + 1 (the service's answers
from N + 2 on follow): "id" gives it another id, "count" drops its last vector, "length" the
last number of its first vector, "range" makes its first number 1e39 (beyond float32), "text"
replaces it with a line that is not JSON. With AFFINITY_LOG, each start writes the CPUs it may
run on to DIR/<pid> ("0,3").
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

if os.environ.get("AFFINITY_LOG"):
    with open(os.path.join(os.environ["AFFINITY_LOG"], str(os.getpid())), "w") as log:
        log.write(",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))))
fault = os.environ["FAULT"]
after = int(os.environ["FAULT_AFTER"])
once = os.environ.get("FAULT_ONCE")
child = subprocess.Popen([os.environ["REAL_SERVICE"]] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
answered = threading.Semaphore(0)


def garble(answer):
    value = json.loads(answer)
    if fault == "id":
        value["id"] += 100
    elif fault == "count":
        value["vectors"].pop()
    elif fault == "length":
        value["vectors"][0].pop()
    elif fault == "range":
        value["vectors"][0][0] = 1e39
    elif fault == "text":
        return b"not an answer\n"
    return (json.dumps(value) + "\n").encode()


def pass_answers():
    for number, answer in enumerate(child.stdout, 1):
        if fault not in ("kill", "hang", "none") and number == after + 1:
            answer = garble(answer)
        sys.stdout.buffer.write(answer)
        sys.stdout.buffer.flush()
        answered.release()


threading.Thread(target=pass_answers, daemon=True).start()
count = 0
for line in sys.stdin.buffer:
    count += 1
    if fault in ("kill", "hang") and count > after and not (once and os.path.exists(once)):
        if once:
            open(once, "w").close()
        for _ in range(after):
            answered.acquire()
        if fault == "kill":
            child.kill()
            child.wait()
            os.kill(os.getpid(), signal.SIGKILL)
        # Hangs: reads on without answering, and ends (with the service) when its input ends,
        # so that a host killed without closing it leaves nothing behind.
        for _ in sys.stdin.buffer:
            pass
        child.kill()
        child.wait()
        sys.exit(1)
    child.stdin.write(line)
    child.stdin.flush()
child.stdin.close()
status = child.wait()
time.sleep(0.1)  # the last answers are passed on
sys.exit(status)
