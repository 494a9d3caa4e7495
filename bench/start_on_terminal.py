"""One start of the jukebox on a terminal, timed: from its start to
"Socket.Listen()", and to the last line of the QR code that follows the
addresses. The program's standard output is a pseudo-terminal of this script.

Usage: start_on_terminal.py [--listen-only] COMMAND...
COMMAND starts the jukebox on port 80 of this network namespace. Prints
"LISTEN_MS CODE_MS"; with --listen-only (a program that prints no code),
"LISTEN_MS -".
"""

import os
import pty
import re
import subprocess
import sys
import time

# Past this, something hangs.
BOUND_SECONDS = 60
CODE_LINE = re.compile(rb"\x1b\[40;97m(.*?)\x1b\[0m\r?\r\n")


def main():
    listen_only = sys.argv[1] == "--listen-only"
    command = sys.argv[2:] if listen_only else sys.argv[1:]
    master, terminal = pty.openpty()
    started = time.monotonic()
    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=terminal,
                               stderr=subprocess.DEVNULL)
    os.close(terminal)
    output, listening, code_done = b"", None, None
    try:
        deadline = started + BOUND_SECONDS
        while code_done is None and time.monotonic() < deadline:
            output += os.read(master, 65536)
            if listening is None and b"Socket.Listen()\r" in output:
                listening = time.monotonic()
                if listen_only:
                    break
            lines = CODE_LINE.findall(output)
            # The code is square: two rows of modules a line.
            if lines and len(lines) == (len(lines[0].decode()) + 1) // 2:
                code_done = time.monotonic()
        if listening is None or (code_done is None and not listen_only):
            raise SystemExit("no Socket.Listen() or no whole QR code within the bound")
        code = "-" if listen_only else f"{(code_done - started) * 1000:.0f}"
        print(f"{(listening - started) * 1000:.0f} {code}")
    finally:
        program.terminate()
        program.wait()
        os.close(master)


main()
