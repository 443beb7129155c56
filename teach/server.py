#!/usr/bin/env python3
"""engram's teaching page: a small web server on 127.0.0.1 that serves the page
and answers its JSON requests with the engine's own results.

    .venv/bin/python teach/server.py [--port N] [--quiet]

It serves only the files of a fixed table, read once at start, and the
example pattern files, read and checked once at start; no path of a request
ever reaches the file system. Every request is bounded (body size, units,
pictures, changes) and every bad one gets a 4xx answer with a message.
"""
import argparse
import http.server
import json
import os
import signal
import sys
import threading
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import engine  # noqa: E402

MAX_BODY = 1 << 20          # bytes of a request body
MAX_SIDE = 32               # cells of a picture's width and height
MAX_PICTURES = 128          # pictures on the shelf
MAX_LABEL = 200             # characters of a label
MAX_FILE = 512 * 1024       # bytes of an uploaded pattern file
# Recall itself is bounded by the engine: at most 10 changes a unit, then it
# does not settle, as in the program.

STATIC = {                  # request path -> (file in page/, content type)
    "/": ("index.html", "text/html; charset=utf-8"),
    "/engine.js": ("engine.js", "text/javascript; charset=utf-8"),
    "/share.js": ("share.js", "text/javascript; charset=utf-8"),
    "/export.js": ("export.js", "text/javascript; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
}
# The browser's own engine, where make teach-static has built it: served too,
# so that the page can be told to compute in the browser.
BUILT = os.path.join(HERE, "..", "build", "teach-static")
BUILT_STATIC = {
    "/engram-engine.js": ("engram-engine.js", "text/javascript; charset=utf-8"),
    "/examples.js": ("examples.js", "text/javascript; charset=utf-8"),
}
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data: blob:; "
                               "style-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
                               "connect-src 'self' data:; object-src 'none'; "
                               "base-uri 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
LOCAL_HOSTS = ("127.0.0.1", "localhost", "[::1]")


class BadRequest(Exception):
    """A request the server refuses: the status and a message for the page."""

    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


# ---- checking what a request holds ----

def field(body, name, kind, where="the request"):
    if name not in body:
        raise BadRequest(f'{where} has no "{name}"')
    value = body[name]
    if kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
    else:
        ok = isinstance(value, kind)
    if not ok:
        expected = {int: "a whole number", bool: "true or false", str: "a text",
                    list: "a list", dict: "an object"}[kind]
        raise BadRequest(f'"{name}" in {where} must be {expected}')
    return value


def whole(body, name, low, high, where="the request"):
    value = field(body, name, int, where)
    if not low <= value <= high:
        raise BadRequest(f'"{name}" must be {low} to {high}, not {value}')
    return value


def check_label(label, where):
    if not isinstance(label, str):
        raise BadRequest(f"the label of {where} must be a text")
    if not label:
        raise BadRequest(f"{where} has an empty label")
    if len(label) > MAX_LABEL:
        raise BadRequest(f"the label of {where} is longer than {MAX_LABEL} characters")
    if label != label.strip(" \t\v\f"):
        raise BadRequest(f"the label of {where} begins or ends with a blank")
    if label.startswith("#"):
        raise BadRequest(f"the label of {where} begins with '#', which would make it a comment")
    if any((ord(c) < 32 and c != "\t") or ord(c) == 127 for c in label):
        raise BadRequest(f"the label of {where} holds a control character")
    return label


def check_rows(rows, width, height, where):
    if not isinstance(rows, list) or len(rows) != height:
        raise BadRequest(f"{where} must be a list of {height} rows")
    # Rows count from 0, as the page, the tools and the module count them.
    for number, row in enumerate(rows):
        if not isinstance(row, str) or len(row) != width or row.strip("+-"):
            raise BadRequest(f"row {number} of {where} must be {width} cells of '+' and '-'")
    return rows


def network_request(body):
    """The shelf and the switches of a request: -> (width, height, pictures, rule, bias)."""
    width = whole(body, "width", 1, MAX_SIDE)
    height = whole(body, "height", 1, MAX_SIDE)
    rule = field(body, "rule", str)
    if rule not in ("projection", "correlation"):
        raise BadRequest('"rule" must be "projection" or "correlation"')
    bias = field(body, "bias", bool)
    entries = field(body, "pictures", list)
    if len(entries) > MAX_PICTURES:
        raise BadRequest(f"at most {MAX_PICTURES} pictures, not {len(entries)}")
    pictures = []
    for number, entry in enumerate(entries, 1):
        where = f"picture {number}"
        if not isinstance(entry, dict):
            raise BadRequest(f"{where} must be an object with a label and rows")
        label = check_label(entry.get("label"), where)
        pictures.append((label, check_rows(entry.get("rows"), width, height, where)))
    return width, height, pictures, rule, bias


def start_request(body, width, height, pictures):
    """The start of a run: -> (start rows, noise, seed)."""
    start = field(body, "start", dict)
    kind = field(start, "kind", str, '"start"')
    if kind == "picture":
        rows = check_rows(start.get("rows"), width, height, "the start picture")
    elif kind == "stored":
        if not pictures:
            raise BadRequest("there is no picture on the shelf to start from")
        index = whole(start, "index", 0, len(pictures) - 1, '"start"')
        rows = pictures[index][1]
    else:
        raise BadRequest('"kind" of "start" must be "stored" or "picture"')
    noise = whole(body, "noise", 0, 100)
    seed = whole(body, "seed", 0, 65535)
    return rows, noise, seed


# ---- the answers ----

def nearest(stored, final):
    """The picture (or its negation) nearest to final: the first with the smallest
    Hamming distance, a picture before its negation; None on an empty shelf."""
    cells = stored.width * stored.height
    best = None
    for index, overlap in enumerate(stored.overlaps(final)):
        for negated, distance in ((False, (cells - overlap) // 2), (True, (cells + overlap) // 2)):
            if best is None or distance < best["distance"]:
                best = {"index": index, "label": stored.pictures[index][0],
                        "negated": negated, "distance": distance}
    return best


def store_answer(stored, with_weights):
    answer = {"width": stored.width, "height": stored.height, "units": stored.units,
              "bias": stored.bias, "rule": stored.rule, "report": stored.report(),
              "marks": stored.marks(), "residuals": stored.residuals()}
    if with_weights:
        answer["weights"] = stored.weights_base64()
    return answer


def api_store(body):
    stored = engine.Stored(*network_request(body))
    return store_answer(stored, with_weights=True)


def api_initial(body):
    width, height, pictures, rule, bias = network_request(body)
    rows, noise, seed = start_request(body, width, height, pictures)
    stored = engine.Stored(width, height, pictures, rule, bias)
    state, _ = stored.initial(rows, noise, seed)
    value, text = stored.energy(state)
    return {"state": stored.rows(state), "energy": value,
            "energy_text": text, "overlaps": stored.overlaps(state)}


def api_recall(body):
    width, height, pictures, rule, bias = network_request(body)
    rows, noise, seed = start_request(body, width, height, pictures)
    stored = engine.Stored(width, height, pictures, rule, bias)
    state, source = stored.initial(rows, noise, seed)
    start = stored.rows(state)
    changed, fields, energies, texts, overlaps, final, unsettled = stored.recall(state, source)
    answer = store_answer(stored, with_weights=False)
    answer.update({
        "start": start, "changed": changed, "changes": len(changed), "fields": fields,
        "energies": energies, "energy_texts": texts, "overlaps": overlaps,
        "final": stored.rows(final),
        "settled": unsettled is None,
        "message": unsettled[0] if unsettled else None,
        "bound": unsettled[1] if unsettled else None,
        "nearest": nearest(stored, final) if pictures else None,
    })
    return answer


def api_parse(body):
    name = field(body, "name", str)
    text = field(body, "text", str)
    if len(text.encode("utf-8")) > MAX_FILE:
        raise BadRequest(f"the pattern file is larger than {MAX_FILE // 1024} KiB", 413)
    shown = os.path.basename(name.replace("\\", "/"))[:100] or "patterns.txt"
    try:
        width, height, pictures = engine.read_pattern_text(text.encode("utf-8"), shown)
    except engine.Error as error:
        raise BadRequest(str(error)) from None
    return fitting_file(shown, width, height, pictures)


def fitting_file(name, width, height, pictures):
    if width > MAX_SIDE or height > MAX_SIDE:
        raise BadRequest(f'"{name}" has pictures of {width} x {height} cells; '
                         f"the page takes at most {MAX_SIDE} x {MAX_SIDE}")
    if len(pictures) > MAX_PICTURES:
        raise BadRequest(f'"{name}" holds {len(pictures)} pictures; the page takes at most {MAX_PICTURES}')
    for number, (label, _) in enumerate(pictures, 1):
        check_label(label, f'picture {number} of "{name}"')
    return {"name": name, "width": width, "height": height,
            "pictures": [{"label": label, "rows": rows} for label, rows in pictures]}


def load_examples(folder):
    """The example pattern files that the page can take, read once: name -> answer."""
    examples = {}
    if not os.path.isdir(folder):
        return examples
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not name.endswith(".txt") or not os.path.isfile(path):
            continue
        try:
            width, height, pictures = engine.read_pattern_file(path, name)
            answer = fitting_file(name, width, height, pictures)
        except (engine.Error, BadRequest):
            continue              # a seed file, or too big for the page
        if not pictures:
            continue
        answer["about"] = leading_comment(path)
        examples[name] = answer
    return examples


def leading_comment(path):
    """The comment lines at the top of a file, without their '#' and the blank
    after it (so that an indented command stays indented)."""
    lines = []
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            stripped = line.strip()
            if not stripped.startswith("#"):
                break
            body = stripped[1:]
            lines.append(body[1:] if body.startswith(" ") else body)
    return "\n".join(lines)


# ---- HTTP ----

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    default_request_version = "HTTP/1.0"     # so that a garbled request line gets a whole answer
    timeout = 30                 # seconds a client may take to send its request

    def version_string(self):
        return "engram-teach"

    def log_message(self, format, *args):
        if not self.server.quiet:
            sys.stderr.write("%s %s\n" % (self.log_date_time_string(), format % args))

    def send_body(self, status, data, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in SECURITY_HEADERS.items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_json(self, status, value):
        data = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        self.send_body(status, data.encode("utf-8"), "application/json; charset=utf-8")

    def send_error(self, code, message=None, explain=None):
        # Also used by the base class for malformed request lines and headers.
        self.close_connection = True
        self.send_json(code, {"error": message or http.HTTPStatus(code).phrase})

    def local_host(self):
        host = self.headers.get("Host", "")
        name = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        return name.lower() in LOCAL_HOSTS

    def own_origin(self):
        """Whether the request comes from this server's own page, where a
        browser names the page it comes from: another site's page (or a
        file's, "null") may not use the engine through the visitor's browser."""
        origin = self.headers.get("Origin")
        if origin is None:
            return True
        port = self.server.server_address[1]
        return origin.lower() in {f"http://{name}:{port}" for name in LOCAL_HOSTS}

    def path_only(self):
        return urllib.parse.urlsplit(self.path).path

    def do_GET(self):
        self.answer(self.get)

    def do_HEAD(self):
        self.answer(self.get)

    def do_POST(self):
        self.answer(self.post)

    def answer(self, method):
        try:
            if not self.local_host():
                raise BadRequest("this server answers only requests for 127.0.0.1", 403)
            if not self.own_origin():
                raise BadRequest("this server answers only its own page", 403)
            status, value = method(self.path_only())
            if isinstance(value, tuple):
                self.send_body(status, *value)
            else:
                self.send_json(status, value)
        except BadRequest as error:
            # A refused request may leave its body unread: the connection ends with the answer.
            self.close_connection = True
            self.send_json(error.status, {"error": str(error)})
        except (ValueError, engine.Error) as error:
            self.close_connection = True
            self.send_json(400, {"error": str(error)})
        except MemoryError:
            self.close_connection = True
            self.send_json(503, {"error": "out of memory"})
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except TimeoutError:                    # a body that never came
            self.close_connection = True
            self.send_json(408, {"error": "the request body did not come in time"})
        except Exception:                       # a fault of the server itself
            traceback.print_exc(file=sys.stderr)
            self.close_connection = True
            self.send_json(500, {"error": "the server failed on this request; see its console"})

    def get(self, path):
        if path in self.server.static:
            return 200, self.server.static[path]
        if path == "/api/examples":
            return 200, [{"name": e["name"], "width": e["width"], "height": e["height"],
                          "count": len(e["pictures"]), "about": e["about"]}
                         for e in self.server.examples.values()]
        if path.startswith("/api/examples/"):
            name = urllib.parse.unquote(path[len("/api/examples/"):])
            if name in self.server.examples:
                return 200, self.server.examples[name]
            raise BadRequest("no such example", 404)
        if path in POSTS:
            raise BadRequest(f"{path} takes POST", 405)
        raise BadRequest("not found", 404)

    def post(self, path):
        if path not in POSTS:
            if path in self.server.static or path.startswith("/api/examples"):
                raise BadRequest(f"{path} takes GET", 405)
            raise BadRequest("not found", 404)
        body = self.read_json()
        lane = self.server.small if small_request(body) else self.server.large
        with lane:
            return 200, POSTS[path](body)

    def read_json(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            raise BadRequest("send the body with a Content-Length", 411)
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            raise BadRequest("the request has no Content-Length", 411)
        length = int(length)
        if length > MAX_BODY:
            raise BadRequest(f"the request body is larger than {MAX_BODY // 1024} KiB", 413)
        kind = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if kind != "application/json":
            self.rfile.read(length)
            raise BadRequest("send the body as application/json", 415)
        data = self.rfile.read(length)
        if len(data) < length:
            raise BadRequest("the request body ended early")
        try:
            body = json.loads(data.decode("utf-8"), parse_constant=refuse_constant)
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as error:
            raise BadRequest(f"the body is not JSON: {error}") from None
        if not isinstance(body, dict):
            raise BadRequest("the body must be a JSON object")
        return body


def refuse_constant(name):
    raise json.JSONDecodeError(f"{name} is no number here", name, 0)


SMALL_WORK = 1 << 24        # units x units x (pictures + 1) of a request that takes milliseconds


def small_request(body):
    """Whether a request is small enough to be answered at once, beside the
    large ones: a tiny recall must not wait seconds behind two big stores.
    Bad requests count as small: they are refused at once."""
    width, height, pictures = body.get("width"), body.get("height"), body.get("pictures")
    if not isinstance(width, int) or not isinstance(height, int) or not isinstance(pictures, list):
        return True
    units = width * height + 1
    return units * units * (len(pictures) + 1) <= SMALL_WORK


POSTS = {
    "/api/store": api_store,
    "/api/initial": api_initial,
    "/api/recall": api_recall,
    "/api/parse": api_parse,
}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Connections waiting to be taken: a class opening the page at once
    # makes many together, and a full queue resets them.
    request_queue_size = 1024

    def __init__(self, port, quiet):
        super().__init__(("127.0.0.1", port), Handler)
        self.quiet = quiet
        self.static = {}
        for path, (name, kind) in STATIC.items():
            with open(os.path.join(HERE, "page", name), "rb") as data:
                self.static[path] = (data.read(), kind)
        for path, (name, kind) in BUILT_STATIC.items():
            if os.path.isfile(os.path.join(BUILT, name)):
                with open(os.path.join(BUILT, name), "rb") as data:
                    self.static[path] = (data.read(), kind)
        self.examples = load_examples(os.path.join(HERE, "..", "examples"))
        # Two large computations at a time: the engine uses every core for
        # each. Small ones have lanes of their own, so never wait behind them.
        self.large = threading.Semaphore(2)
        self.small = threading.Semaphore(8)


def stop(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description="engram's teaching page, on 127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="the port (default: a free one)")
    parser.add_argument("--quiet", action="store_true", help="log no requests")
    options = parser.parse_args()
    if not 0 <= options.port <= 65535:
        parser.error("the port must be 0 to 65535")
    try:
        server = Server(options.port, options.quiet)
    except OSError as error:
        sys.exit(f"engram teach: cannot listen on 127.0.0.1:{options.port}: {error.strerror}")
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    print(f"engram's teaching page: http://127.0.0.1:{server.server_address[1]}/ "
          "(Ctrl-C stops it)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    print("engram's teaching page: stopped", flush=True)


if __name__ == "__main__":
    main()
