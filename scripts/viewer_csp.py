#!/usr/bin/env python3
"""Keeps the viewer page's Content-Security-Policy in step with its inline style and script.

The page (viewer/index.html) allows exactly one style and one script, named by the SHA-256
of their text. After an edit, run this script to rewrite the two hashes; with --check it
only tells whether they are current (exit status 1 if not), which a test runs.
"""
import base64
import hashlib
import re
import sys
from pathlib import Path

PAGE = Path(__file__).resolve().parent.parent / "viewer" / "index.html"


def digest(text: str) -> str:
    return "sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode()


def expected_policy_hashes(page: str):
    styles = re.findall(r"<style>(.*?)</style>", page, re.S)
    # Only the executable script counts: the data block (type application/json) is not run.
    scripts = re.findall(r"<script>(.*?)</script>", page, re.S)
    if len(styles) != 1 or len(scripts) != 1:
        sys.exit(f"{PAGE}: expected one <style> and one <script>, found {len(styles)} and {len(scripts)}")
    return digest(styles[0]), digest(scripts[0])


def main() -> int:
    page = PAGE.read_text(encoding="utf-8")
    style, script = expected_policy_hashes(page)
    updated = re.sub(r"script-src '[^']*'", f"script-src '{script}'", page, count=1)
    updated = re.sub(r"style-src '[^']*'", f"style-src '{style}'", updated, count=1)
    if "--check" in sys.argv[1:]:
        if updated != page:
            print(f"{PAGE}: the policy's hashes are stale; run scripts/viewer_csp.py", file=sys.stderr)
            return 1
        return 0
    if updated != page:
        PAGE.write_text(updated, encoding="utf-8")
        print(f"updated the policy of {PAGE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
