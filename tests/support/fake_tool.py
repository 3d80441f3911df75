#!/usr/bin/python3
"""A stand-in for an operating-system tool in black-box tests.

Installed under the tool's name in a directory first on PATH. Each call appends {"tool", "argv"} as one JSON
line to $FAKE_TOOLS_DIR/calls.jsonl, prints $FAKE_TOOLS_DIR/<tool>.out (if any) and exits with the number in
<tool>.rc (default 0). <tool>.answers.json, when present, lists [argument prefix, output, rc] entries tried
first: the first whose prefix begins the arguments answers instead. When <tool>.exec exists, the remaining arguments after the number of leading arguments
it names are run as a command instead (a recording sudo that still runs what it was given).
"""
import json
import os
import sys

tool = os.path.basename(sys.argv[0])
state = os.environ.get("FAKE_TOOLS_DIR", "")
if state:
    with open(os.path.join(state, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"tool": tool, "argv": sys.argv[1:]}) + "\n")

    def _read(name):
        try:
            with open(os.path.join(state, tool + name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    skip = _read(".exec")
    if skip is not None:
        rest = sys.argv[1 + int(skip.strip() or 0):]
        os.execvp(rest[0], rest)
    answers = _read(".answers.json")
    for prefix, output, code in json.loads(answers) if answers else []:
        if sys.argv[1:1 + len(prefix)] == prefix:
            sys.stdout.write(output)
            sys.exit(code)
    out = _read(".out")
    if out is not None:
        sys.stdout.write(out)
    rc = _read(".rc")
    sys.exit(int(rc.strip()) if rc else 0)
sys.exit(0)
