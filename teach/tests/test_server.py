"""The teaching server over HTTP on 127.0.0.1: its answers against the engram
module, its bounds, its refusals of bad requests, and its clean stop."""

import base64
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy
import pytest

import engram

ROOT = Path(__file__).resolve().parents[2]
SERVER = ROOT / "teach" / "server.py"


def start(command, **options):
    """Starts a server and reads the address it prints: -> (process, port)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               **options)
    line = process.stdout.readline()
    found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if not found:
        process.kill()
        raise AssertionError(f"no address printed: {line!r} {process.stderr.read()}")
    return process, int(found.group(1))


@pytest.fixture(scope="module")
def port():
    process, port = start([sys.executable, str(SERVER), "--port", "0", "--quiet"])
    yield port
    process.send_signal(signal.SIGINT)
    process.wait(timeout=10)


def request(port, method, path, body=None, headers=None):
    """-> (status, headers, body bytes)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def post(port, path, value):
    data = value if isinstance(value, bytes) else json.dumps(value).encode()
    status, _, body = request(port, "POST", path, data, {"Content-Type": "application/json"})
    return status, json.loads(body)


def raw(port, data):
    """Sends bytes as they are; -> the status line and the JSON error of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(data)
        answer = b""
        while b"\r\n\r\n" not in answer and (chunk := connection.recv(65536)):
            answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(body) < length and (chunk := connection.recv(65536)):
            body += chunk
    return int(head.split()[1]), json.loads(body)


def picture(rows):
    return numpy.array([[1 if c == "+" else -1 for c in row] for row in rows], dtype=numpy.int8)


LETTERS = [("T", ["+++++", "--+--", "--+--", "--+--"]),
           ("L", ["+----", "+----", "+----", "+++++"]),
           ("I", ["--+--", "--+--", "--+--", "--+--"])]


def shelf(pictures=LETTERS, rule="projection", bias=False, **more):
    body = {"width": len(pictures[0][1][0]), "height": len(pictures[0][1]), "rule": rule,
            "bias": bias, "pictures": [{"label": label, "rows": rows} for label, rows in pictures]}
    body.update(more)
    return body


@pytest.mark.parametrize("rule,bias", [("projection", False), ("correlation", False), ("projection", True)])
def test_store_gives_the_module_weights_and_report(port, rule, bias):
    status, answer = post(port, "/api/store", shelf(rule=rule, bias=bias))
    assert status == 200
    net = engram.store(numpy.stack([picture(rows) for _, rows in LETTERS]), rule=rule, bias=bias)
    assert answer["units"] == net.units == 20 + bias
    weights = numpy.frombuffer(base64.b64decode(answer["weights"]), dtype="<f4").reshape(net.units, net.units)
    assert weights.tobytes() == numpy.ascontiguousarray(net.weights).tobytes()
    assert answer["residuals"] == [float(r) for r in net.residuals]
    if rule == "projection":
        assert len(answer["residuals"]) == 3 and all(r > 10 for r in answer["residuals"])
        assert answer["marks"] == ["ok", "ok", "ok"]
        assert answer["report"] == ["", "Storing patterns: Using Projection-Recording",
                                    "Storing vector T...ok", "Storing vector L...ok", "Storing vector I...ok"]
    else:
        assert answer["marks"] == [".", ".", "."]
        assert answer["report"] == ["", "Storing patterns: Using Correlation-Recording", "..."]


def test_failed_picture_is_marked(port):
    negated = [("T", LETTERS[0][1]), ("not T", ["".join("-" if c == "+" else "+" for c in r) for r in LETTERS[0][1]])]
    status, answer = post(port, "/api/store", shelf(negated))
    assert (status, answer["marks"]) == (200, ["ok", "FAILED"])
    status, answer = post(port, "/api/store", shelf(negated, bias=True))
    assert (status, answer["marks"]) == (200, ["ok", "ok"])


@pytest.mark.parametrize("start,noise,seed", [({"kind": "stored", "index": 1}, 30, 12345),
                                              ({"kind": "picture", "rows": ["+-+-+"] * 4}, 0, 0),
                                              ({"kind": "stored", "index": 0}, 100, 65535)])
def test_recall_is_the_module_recall(port, start, noise, seed):
    status, answer = post(port, "/api/recall", shelf(start=start, noise=noise, seed=seed))
    assert status == 200
    net = engram.store(numpy.stack([picture(rows) for _, rows in LETTERS]))
    source = engram.Random(seed)
    rows = start["rows"] if start["kind"] == "picture" else LETTERS[start["index"]][1]
    state = engram.initial_state(net, picture(rows), noise=noise, random=source)
    changed, energies, states = [], [engram.energy(net, state)], [state]
    for unit, after in engram.recall_steps(net, state, random=source):
        changed.append(unit)
        energies.append(engram.energy(net, after))
        states.append(after)
    assert answer["changed"] == changed and answer["changes"] == len(changed)
    assert answer["fields"] == [engram.local_field(net, state, unit) for state, unit in zip(states, changed)]
    assert answer["residuals"] == [float(r) for r in net.residuals]
    assert answer["energies"] == energies
    assert answer["energy_texts"] == ["%f" % e for e in energies]
    assert answer["start"] == ["".join("+" if v > 0 else "-" for v in row) for row in state]
    assert answer["final"] == ["".join("+" if v > 0 else "-" for v in row) for row in states[-1]]
    flat = numpy.stack([picture(rows) for _, rows in LETTERS]).reshape(3, -1).astype(int)
    assert answer["overlaps"] == [list(flat @ s.reshape(-1).astype(int)) for s in states]
    assert answer["settled"] is True and answer["message"] is None and answer["bound"] is None
    distances = [(min(20 - o, 20 + o) // 2, i, o < 0) for i, o in enumerate(answer["overlaps"][-1])]
    distance, index, negated = min(distances, key=lambda d: d[0])
    assert answer["nearest"]["distance"] == distance
    assert answer["nearest"]["index"] == index and answer["nearest"]["negated"] == negated


def test_nearest_prefers_the_first_and_the_picture_to_its_negation(port):
    # From the exact negation of T under correlation recording, nothing changes:
    # the nearest is the negation of T, at distance 0.
    status, answer = post(port, "/api/recall", shelf(rule="correlation", start={"kind": "stored", "index": 0},
                                                     noise=100, seed=3))
    assert status == 200 and answer["changes"] == 0
    assert answer["nearest"] == {"index": 0, "label": "T", "negated": True, "distance": 0}
    status, answer = post(port, "/api/initial", shelf(start={"kind": "stored", "index": 2}, noise=0, seed=3))
    assert answer["state"] == LETTERS[2][1]
    assert answer["energy_text"] == "%f" % answer["energy"]


def test_recall_that_does_not_settle(port):
    pairs = [(label, [rows]) for label, rows in zip("abcdefgh", ["-+", "-+", "+-", "+-", "-+", "-+", "++", "++"])]
    status, answer = post(port, "/api/recall", shelf(pairs, bias=True, start={"kind": "picture", "rows": ["--"]},
                                                     noise=0, seed=0))
    assert status == 200
    assert answer["settled"] is False
    assert answer["message"] == "Recall does not settle after 30 changes"
    assert answer["changes"] == 30 and len(answer["energies"]) == 31 and answer["bound"] == 30


def test_examples_are_the_pattern_files_of_examples(port):
    status, _, body = request(port, "GET", "/api/examples")
    names = [e["name"] for e in json.loads(body)]
    assert status == 200
    assert "letters.txt" in names and "half-e.txt" not in names      # a seed file is no pattern file
    status, _, body = request(port, "GET", "/api/examples/letters.txt")
    letters = engram.read_patterns(ROOT / "examples" / "letters.txt")
    answer = json.loads(body)
    assert [p["label"] for p in answer["pictures"]] == letters.labels
    assert [picture(p["rows"]).tolist() for p in answer["pictures"]] == letters.cells.tolist()


@pytest.mark.parametrize("text,error", [
    ("3 2\na\n+-+\n-+-\n", None),
    ("3 2\na\n+-+\n-x-\n", 'File "mine.txt", line 4'),
    ("3 2\na\n+-+\n", 'Unexpected end of file in "mine.txt"'),
    ("33 1\na\n" + "+" * 33 + "\n", '"mine.txt" has pictures of 33 x 1 cells; the page takes at most 32 x 32'),
    ("1 1\n" + "".join(f"p{i}\n+\n" for i in range(129)), '"mine.txt" holds 129 pictures; the page takes at most 128'),
    ("2 1\n#a\n", None),
    ("1 1\na\tb\n+\n", None),
])
def test_uploaded_pattern_files_are_read_as_the_program_reads_them(port, text, error):
    status, answer = post(port, "/api/parse", {"name": "some/folder/mine.txt", "text": text})
    if error is None:
        assert status == 200 and answer["name"] == "mine.txt"
    else:
        assert (status, answer["error"]) == (400, error)


def test_static_files_and_their_headers(port):
    for path, kind in [("/", "text/html"), ("/app.js", "text/javascript"), ("/style.css", "text/css")]:
        status, headers, body = request(port, "GET", path)
        assert status == 200 and headers["Content-Type"].startswith(kind) and body
        assert "default-src 'self'" in headers["Content-Security-Policy"]
        assert headers["X-Content-Type-Options"] == "nosniff"
    status, headers, body = request(port, "HEAD", "/")
    assert status == 200 and body == b"" and int(headers["Content-Length"]) > 0


# Paths that name files beside or above the page's own: none is served.
@pytest.mark.parametrize("path", [
    "/index.html", "/page/app.js", "/server.py", "/engine.py", "/../Makefile", "/%2e%2e/Makefile",
    "/api/examples/../server.py", "/api/examples/..%2fserver.py", "/api/examples/%2e%2e%2f%2e%2e%2fMakefile",
    "/api/examples/half-e.txt", "/api/examples/", "//etc/passwd", "/api/examples/letters.txt/",
    "/app.js/", "/.git/config", "/api/examples/letters.txt%00",
])
def test_no_path_reaches_the_file_system(port, path):
    status, _, body = request(port, "GET", path)
    assert status == 404
    assert b"Traceback" not in body and b"root" not in body


def test_request_lines_that_are_no_path(port):
    assert raw(port, b"GET ../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0] == 404
    assert raw(port, b"GET http://127.0.0.1/../Makefile HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0] == 404
    status, answer = raw(port, b"NONSENSE\r\n\r\n")
    assert status == 400 and answer["error"]
    status, answer = raw(port, b"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert status == 501


BAD_REQUESTS = [
    (b"{", 'the body is not JSON'),
    (b"[1, 2]", "the body must be a JSON object"),
    (b'{"width": NaN}', 'the body is not JSON'),
    ("\xff".encode("latin-1"), 'the body is not JSON'),
    (dict(width=None), 'the request has no "width"'),
    (dict(width=33), '"width" must be 1 to 32, not 33'),
    (dict(height=0), '"height" must be 1 to 32, not 0'),
    (dict(width="5"), '"width" in the request must be a whole number'),
    (dict(width=True), '"width" in the request must be a whole number'),
    (dict(width=5.0), '"width" in the request must be a whole number'),
    (dict(rule="hebb"), '"rule" must be "projection" or "correlation"'),
    (dict(bias="yes"), '"bias" in the request must be true or false'),
    (dict(pictures={}), '"pictures" in the request must be a list'),
    (dict(pictures=[{"label": f"p{i}", "rows": LETTERS[0][1]} for i in range(129)]), "at most 128 pictures, not 129"),
    (dict(pictures=["T"]), "picture 1 must be an object with a label and rows"),
    (dict(pictures=[{"label": "", "rows": LETTERS[0][1]}]), "picture 1 has an empty label"),
    (dict(pictures=[{"label": "#T", "rows": LETTERS[0][1]}]), "the label of picture 1 begins with '#', which would make it a comment"),
    (dict(pictures=[{"label": " T", "rows": LETTERS[0][1]}]), "the label of picture 1 begins or ends with a blank"),
    (dict(pictures=[{"label": "T\nU", "rows": LETTERS[0][1]}]), "the label of picture 1 holds a control character"),
    (dict(pictures=[{"label": "T" * 201, "rows": LETTERS[0][1]}]), "the label of picture 1 is longer than 200 characters"),
    (dict(pictures=[{"label": 7, "rows": LETTERS[0][1]}]), "the label of picture 1 must be a text"),
    (dict(pictures=[{"label": "T", "rows": LETTERS[0][1][:3]}]), "picture 1 must be a list of 4 rows"),
    (dict(pictures=[{"label": "T", "rows": ["+++++", "--+--", "--+-", "--+--"]}]),
     "row 2 of picture 1 must be 5 cells of '+' and '-'"),
    (dict(pictures=[{"label": "T", "rows": ["+++++", "--@--", "--+--", "--+--"]}]),
     "row 1 of picture 1 must be 5 cells of '+' and '-'"),
    (dict(start=None), 'the request has no "start"'),
    (dict(start={"kind": "random"}), '"kind" of "start" must be "stored" or "picture"'),
    (dict(start={"kind": "stored", "index": 3}), '"index" must be 0 to 2, not 3'),
    (dict(start={"kind": "stored", "index": -1}), '"index" must be 0 to 2, not -1'),
    (dict(start={"kind": "picture", "rows": ["+"]}), "the start picture must be a list of 4 rows"),
    (dict(noise=101), '"noise" must be 0 to 100, not 101'),
    (dict(noise=-1), '"noise" must be 0 to 100, not -1'),
    (dict(noise=2.5), '"noise" in the request must be a whole number'),
    (dict(seed=65536), '"seed" must be 0 to 65535, not 65536'),
    (dict(seed=None), 'the request has no "seed"'),
]


@pytest.mark.parametrize("change,error", BAD_REQUESTS)
def test_bad_recall_requests_get_a_message(port, change, error):
    if isinstance(change, bytes):
        body = change
    else:
        body = shelf(start={"kind": "stored", "index": 0}, noise=10, seed=1)
        body.update(change)
        body = {key: value for key, value in body.items() if value is not None}
    status, answer = post(port, "/api/recall", body)
    assert status == 400
    assert answer["error"].startswith(error), answer["error"]


def test_empty_shelf(port):
    status, answer = post(port, "/api/store", {"width": 4, "height": 4, "rule": "projection", "bias": False,
                                                "pictures": []})
    assert status == 200 and answer["marks"] == [] and len(base64.b64decode(answer["weights"])) == 16 * 16 * 4
    status, answer = post(port, "/api/recall", {"width": 4, "height": 4, "rule": "projection", "bias": False,
                                                 "pictures": [], "start": {"kind": "stored", "index": 0},
                                                 "noise": 0, "seed": 0})
    assert (status, answer["error"]) == (400, "there is no picture on the shelf to start from")


@pytest.mark.parametrize("method,path,headers,body,status,error", [
    ("GET", "/api/recall", {}, None, 405, "/api/recall takes POST"),
    ("POST", "/", {"Content-Type": "application/json"}, b"{}", 405, "/ takes GET"),
    ("POST", "/api/other", {"Content-Type": "application/json"}, b"{}", 404, "not found"),
    ("POST", "/api/store", {"Content-Type": "text/plain"}, b"{}", 415, "send the body as application/json"),
    ("POST", "/api/store", {"Content-Type": "application/json", "Content-Length": str(2 << 20)}, b"",
     413, "the request body is larger than 1024 KiB"),
    ("POST", "/api/store", {"Content-Type": "application/json", "Transfer-Encoding": "chunked"}, b"0\r\n\r\n",
     411, "send the body with a Content-Length"),
    ("GET", "/", {"Host": "engram.example.com"}, None, 403, "this server answers only requests for 127.0.0.1"),
    # Another site's page, or a page opened as a file, sends its origin: the
    # engine is this page's alone, whatever the Host says.
    ("POST", "/api/store", {"Content-Type": "application/json", "Origin": "http://engram.example.com"}, b"{}",
     403, "this server answers only its own page"),
    ("POST", "/api/store", {"Content-Type": "application/json", "Origin": "null"}, b"{}",
     403, "this server answers only its own page"),
    ("POST", "/api/store", {"Content-Type": "application/json", "Origin": "http://127.0.0.1:1"}, b"{}",
     403, "this server answers only its own page"),
    ("GET", "/api/examples", {"Origin": "https://127.0.0.1"}, None, 403, "this server answers only its own page"),
])
def test_refused_requests(port, method, path, headers, body, status, error):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {headers.pop('Host', '127.0.0.1')}", "Connection: close"]
    if body is not None and "Content-Length" not in headers and "Transfer-Encoding" not in headers:
        headers["Content-Length"] = str(len(body))
    lines += [f"{name}: {value}" for name, value in headers.items()]
    got, answer = raw(port, ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b""))
    assert (got, answer["error"]) == (status, error)


@pytest.mark.parametrize("name", ["127.0.0.1", "localhost", "[::1]", "LOCALHOST"])
def test_the_pages_own_origin_is_answered(port, name):
    status, _, body = request(port, "POST", "/api/store", json.dumps(shelf()).encode(),
                              {"Content-Type": "application/json", "Origin": f"http://{name}:{port}"})
    assert status == 200 and json.loads(body)["marks"] == ["ok", "ok", "ok"]


def random_shelf(count, pictures_seed, **more):
    rng = numpy.random.default_rng(pictures_seed)
    pictures = [(f"p{i}", ["".join("+" if v else "-" for v in row) for row in rng.integers(0, 2, (32, 32))])
                for i in range(count)]
    return shelf(pictures, **more)


def test_a_small_request_does_not_wait_behind_large_ones(port):
    # Two large recalls take the large lane; a tiny one sent while they
    # compute is answered before either is done.
    large = random_shelf(128, 11, rule="correlation", bias=True, start={"kind": "stored", "index": 0},
                         noise=50, seed=3)
    done = []

    def send(name, body):
        status, answer = post(port, "/api/recall", body)
        done.append((name, status, time.monotonic()))

    threads = [threading.Thread(target=send, args=(f"large {i}", large)) for i in range(2)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)                       # both are read and computing
    for i in range(3):
        send(f"small {i}", shelf(start={"kind": "stored", "index": 1}, noise=30, seed=i))
    for thread in threads:
        thread.join()
    assert [status for _, status, _ in done] == [200] * 5
    assert [name for name, _, _ in done[:3]] == ["small 0", "small 1", "small 2"], done


def test_a_burst_of_connections_is_held_while_the_server_is_busy():
    # While the server takes no connection (stopped here), the kernel holds
    # those that come in up to the listen queue's length; a class opening the
    # page at once must not see its connections dropped or reset.
    somaxconn = int(Path("/proc/sys/net/core/somaxconn").read_text())
    if somaxconn < 200:
        pytest.skip(f"this kernel holds at most {somaxconn} connections (net.core.somaxconn)")
    process, port = start([sys.executable, str(SERVER), "--port", "0", "--quiet"])
    sockets = []
    try:
        process.send_signal(signal.SIGSTOP)
        for _ in range(200):
            connection = socket.socket()
            connection.settimeout(0.5)
            try:
                connection.connect(("127.0.0.1", port))
            except OSError:
                connection.close()
                break
            sockets.append(connection)
        process.send_signal(signal.SIGCONT)
        assert len(sockets) == 200
        for connection in sockets:
            connection.settimeout(30)
            connection.sendall(b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        for connection in sockets:
            assert connection.recv(12) == b"HTTP/1.1 200"
    finally:
        process.send_signal(signal.SIGCONT)
        for connection in sockets:
            connection.close()
        process.send_signal(signal.SIGINT)
        process.wait(timeout=10)


def test_a_refused_request_leaves_nothing_behind_on_its_connection(port):
    # Refused before its body is read, the request must not leave that body
    # to be taken for the next request on the same connection.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        for _ in range(2):
            connection.request("POST", "/api/nothing", body=b'{"GET / HTTP/1.1": 1}',
                               headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            assert (response.status, json.loads(response.read())) == (404, {"error": "not found"})
            connection.request("GET", "/app.js")
            response = connection.getresponse()
            assert response.status == 200 and response.read().startswith(b"// engram's teaching page")
    finally:
        connection.close()


def test_a_body_larger_than_the_bound_is_refused_unread(port):
    body = json.dumps(shelf(pictures=[("p", ["+" * 32] * 32)] * 128)).encode()
    body += b" " * ((1 << 20) + 1 - len(body))
    status, answer = post(port, "/api/store", body)
    assert (status, answer["error"]) == (413, "the request body is larger than 1024 KiB")


def test_largest_network_within_the_bounds(port):
    rng = numpy.random.default_rng(5)
    pictures = [(f"p{i}", ["".join("+" if v else "-" for v in row) for row in rng.integers(0, 2, (32, 32))])
                for i in range(40)]
    began = time.monotonic()
    status, answer = post(port, "/api/recall", shelf(pictures, bias=True, start={"kind": "stored", "index": 0},
                                                     noise=40, seed=9))
    assert status == 200 and answer["units"] == 1025
    assert len(answer["energies"]) == answer["changes"] + 1
    assert time.monotonic() - began < 60


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM])
def test_stops_cleanly(signal_number):
    process, port = start([sys.executable, str(SERVER), "--port", "0"])
    assert request(port, "GET", "/")[0] == 200
    process.send_signal(signal_number)
    out, errors = process.communicate(timeout=10)
    assert process.returncode == 0
    assert out == "engram's teaching page: stopped\n"
    assert "Traceback" not in errors
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5)


def test_make_teach_listens_on_the_port_given_and_stops_on_ctrl_c():
    with socket.socket() as probe:              # a port free a moment ago
        probe.bind(("127.0.0.1", 0))
        free = probe.getsockname()[1]
    process, port = start(["make", "--no-print-directory", "-s", "teach", f"PORT={free}"], cwd=ROOT,
                          start_new_session=True)
    try:
        assert port == free
        assert request(port, "GET", "/")[0] == 200
        with pytest.raises(OSError):            # on 127.0.0.1 only, not on every address
            socket.create_connection(("127.0.0.2", port), timeout=2)
    finally:
        os.killpg(process.pid, signal.SIGINT)   # Ctrl-C reaches the whole group
        out, errors = process.communicate(timeout=20)
    assert "engram's teaching page: stopped" in out
    assert "Traceback" not in errors

