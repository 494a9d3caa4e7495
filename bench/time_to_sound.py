"""One run of the jukebox, timed: from its start to "Socket.Listen()" on its
standard output, and from a change of song (the POST's first byte) to the first
sounding sample that SDL's disk output writes.

Usage: time_to_sound.py OUTPUT_FILE COMMAND...
COMMAND starts the jukebox on port 80 of this network namespace, with its song
folder holding one song, and SDL_AUDIODRIVER=disk and SDL_DISKAUDIOFILE naming
OUTPUT_FILE in its environment. Prints "START_MS SOUND_MS".
"""

import os
import socket
import subprocess
import sys
import time

# SDL's disk output: signed 16-bit stereo frames.
FRAME_BYTES = 4
# Past this, something hangs.
BOUND_SECONDS = 60


def await_line(program, wanted):
    for line in program.stdout:
        if line.rstrip(b"\r\n") == wanted:
            return
    raise SystemExit(f"the jukebox ended before {wanted!r}")


def post(form):
    body = form.encode()
    request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    with socket.create_connection(("127.0.0.1", 80), timeout=BOUND_SECONDS) as connection:
        connection.sendall(request)
        while connection.recv(65536):
            pass


def first_sound_after(path, offset):
    """Waits for a sounding frame at OFFSET or later; polls every millisecond."""
    deadline = time.monotonic() + BOUND_SECONDS
    with open(path, "rb") as output:
        output.seek(offset)
        while time.monotonic() < deadline:
            frames = output.read()
            whole = len(frames) - len(frames) % FRAME_BYTES
            if frames[:whole].strip(b"\0"):
                return time.monotonic()
            output.seek(-(len(frames) - whole), os.SEEK_CUR)
            time.sleep(0.001)
    raise SystemExit("no sound")


def main():
    output_path, command = sys.argv[1], sys.argv[2:]
    open(output_path, "wb").close()
    started = time.monotonic()
    # SDL warns on standard error that it writes to a file.
    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        await_line(program, b"Socket.Listen()")
        listening = time.monotonic()
        offset = os.path.getsize(output_path)
        clicked = time.monotonic()
        post("form_name=changesong&song_id=1")
        sounding = first_sound_after(output_path, offset - offset % FRAME_BYTES)
        print(f"{(listening - started) * 1000:.0f} {(sounding - clicked) * 1000:.1f}")
    finally:
        program.terminate()
        program.wait()


main()
