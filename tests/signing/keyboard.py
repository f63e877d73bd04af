#!/usr/bin/python3
"""Runs a command on a terminal of its own and types an answer at each
prompt, as a packager at the keyboard would.

  keyboard.py ANSWER_FILE PROMPT COMMAND...

COMMAND runs on a new pseudo-terminal, its controlling terminal. Each time
its output shows PROMPT (a new one each time), the first line of ANSWER_FILE
is typed, with Enter, once the terminal no longer echoes (as a person would
type after the prompt; typed ahead, the terminal would echo it). What the terminal showed goes to stdout, then a last
line "prompts: N". Exit code: the command's.
"""

import os
import pty
import select
import sys
import termios
import time


def wait_for_no_echo(fd, seconds=30):
    """Returns once the terminal's echo is off, or after SECONDS: the test
    then sees the answer echoed."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if not termios.tcgetattr(fd)[3] & termios.ECHO:
                return
        except termios.error:
            return
        time.sleep(0.01)


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        answer = f.read().splitlines()[0] + b"\r"
    prompt = argv[2].encode()
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(argv[3], argv[3:])
        finally:
            os._exit(127)
    shown = b""
    answered = 0
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        while shown.count(prompt) > answered:
            wait_for_no_echo(fd)
            os.write(fd, answer)
            answered += 1
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(shown.decode("utf-8", "replace"))
    sys.stdout.write("\nprompts: %d\n" % answered)
    return os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") \
        else (status >> 8)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
