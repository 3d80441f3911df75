#!/usr/bin/python3
"""A stand-in for the cloud service, on 127.0.0.1 at a free port.

It serves the three calls the machine makes: pairing, the token call (authorization_pending until the pairing is
approved, then a token and a device) and sync (every body is recorded; the answers are scripted). Set_policy
commands are signed here with Python's own hashlib, hmac and json, the way the account holder's browser signs them,
so the machine's verifier is checked against code that is not its own.

Use it in-process (CloudStandin) or as a program for tests in other languages:

    cloud_standin.py --port-file PATH [--record PATH]

writes the port to PATH once listening and runs until its standard input closes. Tests drive it through POST
requests to /_admin/<name> with a JSON body; <name> is any method of CloudStandin listed in ADMIN_CALLS, its
arguments given as the body's members, and the reply is {"result": <return value>}.
"""
import argparse
import collections
import hashlib
import hmac
import json
import os
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def canonical(device_id, action, nonce, expires_at, payload):
    """The five signed lines: keys sorted, no white space, non-ASCII as itself."""
    body = json.dumps({} if payload is None else payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "\n".join([str(int(device_id)), action, nonce, str(int(expires_at)), body])


def signing_key(password, salt_hex, iterations):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), bytes.fromhex(salt_hex), int(iterations), 32)


def sign(key, device_id, action, nonce, expires_at, payload):
    text = canonical(device_id, action, nonce, expires_at, payload).encode("utf-8")
    return hmac.new(key, text, hashlib.sha256).hexdigest()


class CloudStandin:
    ADMIN_CALLS = ("register", "revoke", "approve", "answer", "bodies", "pairings")

    def __init__(self, record_path=None):
        self._lock = threading.Lock()
        self._tokens = {}  # token -> {"id", "name"}
        self._pairings = {}  # device_code -> {"user_code", "approved": device or None, "fetched"}
        self._answers = collections.deque()
        self._bodies = []
        self._signing = {}  # the last control_salt / control_iterations a machine reported
        self._record_path = record_path
        self._next_device_id = 100
        standin = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw.decode("utf-8")) if raw else {}
                except ValueError:
                    self._send(400, {"error": {"code": "bad_json"}})
                    return
                status, reply = standin._handle(self.path, self.headers, body)
                self._send(status, reply)

            def _send(self, status, reply):
                data = reply if isinstance(reply, bytes) else json.dumps(reply, ensure_ascii=False).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = None

    # --- life cycle -------------------------------------------------------------------------------------------

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    # --- what tests call --------------------------------------------------------------------------------------

    def register(self, token, device_id, name=""):
        """Accepts `token` for sync calls as the device `device_id`."""
        with self._lock:
            self._tokens[token] = {"id": int(device_id), "name": name}

    def revoke(self, token):
        """From now on sync calls with `token` get status 401."""
        with self._lock:
            self._tokens.pop(token, None)

    def approve(self, user_code, name="approved device"):
        """Approves the pairing shown as `user_code`; returns the new device id."""
        with self._lock:
            for pairing in self._pairings.values():
                if pairing["user_code"] == user_code:
                    self._next_device_id += 1
                    pairing["approved"] = {"id": self._next_device_id, "name": name}
                    return self._next_device_id
        raise KeyError(user_code)

    def pairings(self):
        with self._lock:
            return [dict(p, device_code=code) for code, p in self._pairings.items()]

    def answer(self, commands=None, status=200, body=None, raw=None, error_code=None, delay=0):
        """Queues the answer to one later sync call (answers are used in order; with none left the answer is {}).

        commands: the reply's commands. A command may carry "sign": {"password": ..., "device_id": ...,
        "alter": {...}}: it is then signed when the answer is sent, with the key derived from the password and the
        signing parameters the machine reported (in this call's status, or the last one that had them), for the
        device id given (default: the caller's own), and "alter" is merged into the payload after signing.
        status / error_code: a failure reply {"error": {"code": error_code}} with that status.
        body: a reply object of your own; raw: reply bytes as text, sent as they are.
        delay: seconds to wait before answering, as a slow service would."""
        with self._lock:
            self._answers.append({"commands": commands, "status": int(status), "body": body, "raw": raw,
                                  "error_code": error_code, "delay": float(delay)})

    def bodies(self):
        """Every sync body received so far, oldest first."""
        with self._lock:
            return [dict(entry) for entry in self._bodies]

    # --- the service ------------------------------------------------------------------------------------------

    def _handle(self, path, headers, body):
        if path.startswith("/_admin/"):
            return self._admin(path[len("/_admin/"):], body)
        if path == "/api/v1/pairings":
            return self._start_pairing(body)
        if path == "/api/v1/pairings/token":
            return self._poll_pairing(body)
        if path == "/api/v1/sync":
            return self._sync(headers, body)
        return 404, {"error": {"code": "not_found"}}

    def _admin(self, name, body):
        if name not in self.ADMIN_CALLS:
            return 404, {"error": {"code": "no_such_admin_call"}}
        try:
            return 200, {"result": getattr(self, name)(**(body or {}))}
        except (KeyError, TypeError, ValueError) as e:
            return 400, {"error": {"code": "bad_admin_call", "message": str(e)}}

    def _start_pairing(self, body):
        device_code = secrets.token_hex(16)
        user_code = secrets.token_hex(3).upper()
        with self._lock:
            self._pairings[device_code] = {"user_code": user_code, "approved": None, "fetched": False,
                                           "request": body}
        return 200, {"device_code": device_code, "user_code": user_code,
                     "verification_uri": f"{self.url}/activate?code={user_code}"}

    def _poll_pairing(self, body):
        with self._lock:
            pairing = self._pairings.get(body.get("device_code"))
            if pairing is None or pairing["fetched"]:
                return 400, {"error": {"code": "invalid_grant"}}
            if pairing["approved"] is None:
                return 400, {"error": {"code": "authorization_pending"}}
            pairing["fetched"] = True
            token = secrets.token_hex(24)
            self._tokens[token] = dict(pairing["approved"])
            return 200, {"token": token, "device": dict(pairing["approved"])}

    def _sync(self, headers, body):
        auth = headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self._lock:
            device = self._tokens.get(token)
            status = body.get("status") if isinstance(body, dict) else None
            if isinstance(status, dict) and "control_salt" in status:
                self._signing = {"salt": status["control_salt"], "iterations": status.get("control_iterations")}
            if device is None:
                self._record(token, body, 401)
                return 401, {"error": {"code": "unauthorized"}}
            answer = self._answers.popleft() if self._answers else {"commands": None, "status": 200, "body": None,
                                                                    "raw": None, "error_code": None, "delay": 0}
            self._record(token, body, answer["status"])
        if answer["delay"]:
            time.sleep(answer["delay"])
        with self._lock:
            if answer["raw"] is not None:
                return answer["status"], answer["raw"].encode("utf-8")
            if answer["status"] != 200:
                code = answer["error_code"]
                return answer["status"], ({"error": {"code": code}} if code else {"error": {}})
            reply = dict(answer["body"] or {})
            if answer["commands"] is not None:
                try:
                    reply["commands"] = [self._signed(c, device) for c in answer["commands"]]
                except (KeyError, RuntimeError, ValueError) as e:
                    return 500, {"error": {"code": "standin_failure", "message": repr(e)}}
            return 200, reply

    def _signed(self, command, device):
        if not isinstance(command, dict) or "sign" not in command:
            return command
        command = json.loads(json.dumps(command))
        how = command.pop("sign")
        if not self._signing:
            raise RuntimeError("no signing parameters reported yet")
        key = signing_key(how["password"], self._signing["salt"], self._signing["iterations"])
        device_id = how.get("device_id", device["id"])
        command["mac"] = sign(key, device_id, command["action"], command["nonce"], command["expires_at"],
                              command.get("payload"))
        if how.get("alter"):
            command["payload"] = dict(command.get("payload") or {}, **how["alter"])
        return command

    def _record(self, token, body, status):
        entry = {"token": token, "status": status, "body": body}
        self._bodies.append(entry)
        if self._record_path:
            with open(self._record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record")
    args = parser.parse_args()
    standin = CloudStandin(record_path=args.record).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(standin.port))
    os.replace(tmp, args.port_file)
    sys.stdin.read()  # until the test closes our standard input
    standin.stop()


if __name__ == "__main__":
    main()
