#!/usr/bin/env python3
"""Writes hostile.json: the dynamic golden result document with markup and script in every
kind of text that comes from a sample or a rule (rule name, namespace, description, rule
source, sample path, process name, call text, feature values), for the viewer's browser
test: the page must show all of it as text and run none of it.

Run from anywhere: python3 tests/data/viewer/make_hostile.py
"""
import json
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOLDEN = HERE.parent / "golden" / "render_dynamic.json"

SCRIPT = "<script>window.__pwned='script'</script>"
IMG = "\"><img src=x onerror=\"window.__pwned='img'\">"
CLOSE = "</script><script>window.__pwned='close'</script><!--"


def main():
    doc = json.loads(GOLDEN.read_text(encoding="utf-8"))
    doc["meta"]["sample"]["path"] = "/reports/" + SCRIPT + ".json"
    process = doc["meta"]["analysis"]["layout"]["processes"][0]
    process["name"] = IMG + ".exe"
    calls = process["matched_threads"][0]["matched_calls"]
    calls[0]["name"] = f"CreateFileW(lpFileName={CLOSE}, dwFlags={IMG}) -> 0x20"

    rules = {}
    for name, rule in doc["rules"].items():
        if name == "write file":
            name = SCRIPT + " write file"
            rule["meta"]["name"] = name
            rule["meta"]["namespace"] = "host-interaction/" + IMG
            rule["meta"]["description"] = "line\u2028separator and " + CLOSE
            rule["source"] = "rule:\n  meta:\n    name: " + CLOSE + "\n"
        rules[name] = rule
    doc["rules"] = rules

    # A feature value of the thread rule: api: CreateFileW becomes markup.
    thread_rule = rules["run in thread"]
    thread_rule["matches"][0][1]["node"]["feature"]["api"] = IMG
    (HERE / "hostile.json").write_text(json.dumps(doc, ensure_ascii=False, separators=(",", ":")), encoding="utf-8")


if __name__ == "__main__":
    main()
