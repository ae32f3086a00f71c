"""rowlens.Error: a report of the library, taken apart into its fields."""

import re

_REPORT = re.compile(r"(?s)([^:\n]*):(\d+):([^:\n]*):? ?(.*)")


class Error(Exception):
    """A report of the library: the check that failed, and what failed.

    ``module`` is the source module (``"rowgrid"``, ``"util"``), ``line``
    the line of the failing check, ``function`` the function that holds it
    and ``text`` what failed (``"unexpected EOF"``, ``"fread: unexpected
    EOF"`` for a failed read). ``str(error)`` is the whole report, as the
    tool writes it on standard error.
    """

    module: str
    line: int
    function: str
    text: str

    def __init__(self, report: str) -> None:
        super().__init__(report)
        self.report = report
        match = _REPORT.fullmatch(report)
        if match is None:
            self.module, self.line, self.function, self.text = "", 0, "", report
        else:
            self.module = match.group(1)
            self.line = int(match.group(2))
            self.function = match.group(3)
            self.text = match.group(4)
