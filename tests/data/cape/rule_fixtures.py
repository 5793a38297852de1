"""The rule fixtures, written by make_reports.py (filled in below)."""


def write_all(m):
    pass
