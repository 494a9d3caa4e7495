#!/usr/bin/env python3
"""A room's ears: records what a Snapcast client plays, and tells what it heard when.

A client with the file player writes the sound of each 50 ms as that sound is
due, so the wall-clock time at which a piece arrives is the time at which a
room's speakers would play it, give or take a constant that is the same for
every client. The recording notes that time for every read; two rooms'
recordings then tell how far apart the rooms play the same sound.

  record PREFIX FIFO       reads raw PCM (44.1 kHz, 16-bit, stereo) from the
                           named pipe FIFO until it is killed, into PREFIX.raw,
                           and notes in PREFIX.times the wall-clock time of each
                           read and the bytes read so far.
  hears PREFIX HZ SINCE SECONDS
                           exits 0 when the room heard, from wall time SINCE on,
                           a tone of HZ (within 3 %) for SECONDS without a gap.
  apart PREFIX OTHER HZ SINCE SKIP COUNT
                           the starts of tones of HZ that follow at least 0.2 s
                           of silence, in both rooms from wall time SINCE on: once
                           each room has heard SKIP + COUNT of them, prints when
                           each room heard the first, and the median and the
                           largest of how far apart the two rooms played the
                           COUNT after the first SKIP, in ms; exits 1 before.
  describe PREFIX SINCE    prints what the room heard from SINCE on, second by
                           second, for a failure's message.
"""

import array
import os
import sys
import time

RATE = 44100
FRAME_BYTES = 4
# The file player writes 50 ms at a time.
PIECE_BYTES = RATE * FRAME_BYTES // 20
# A sample this close to 0 is silent. A loud tone passes it within one sample
# at each crossing, so a run of silent samples longer than GAP_SAMPLES inside a
# tone is a gap (Snapcast's server pads a pipe that runs dry with silence).
SILENT = 50
GAP_SAMPLES = 20
WINDOW = RATE // 10


def record(prefix, fifo):
    # Opened for reading and writing, the pipe never ends when a client
    # closes it to reconnect.
    pipe = os.open(fifo, os.O_RDWR)
    total = 0
    with open(prefix + ".raw", "ab") as raw, open(prefix + ".times", "a") as times:
        while True:
            piece = os.read(pipe, 1 << 16)
            now = time.time()
            raw.write(piece)
            raw.flush()
            total += len(piece)
            times.write(f"{now:.6f} {total}\n")
            times.flush()


class Recording:
    def __init__(self, prefix):
        self.reads = []
        with open(prefix + ".times") as times:
            for line in times:
                fields = line.split()
                if len(fields) == 2:
                    self.reads.append((float(fields[0]), int(fields[1])))
        with open(prefix + ".raw", "rb") as raw:
            data = raw.read()
        # Only what the times account for, in whole pieces.
        known = self.reads[-1][1] if self.reads else 0
        data = data[: known - known % PIECE_BYTES]
        samples = array.array("h")
        samples.frombytes(data)
        if sys.byteorder != "little":
            samples.byteswap()
        self.left = samples[0::2]

    def arrival(self, piece):
        """The wall time at which the piece's first byte arrived."""
        start = piece * PIECE_BYTES
        for when, total in self.reads:
            if total > start:
                return when
        return None

    def time_of(self, frame):
        piece = frame * FRAME_BYTES // PIECE_BYTES
        offset = frame * FRAME_BYTES - piece * PIECE_BYTES
        return self.arrival(piece) + offset / (RATE * FRAME_BYTES)

    def frame_at(self, since):
        """The first frame of the first piece that arrived at SINCE or later."""
        pieces = len(self.left) * FRAME_BYTES // PIECE_BYTES
        for piece in range(pieces):
            if self.arrival(piece) >= since:
                return piece * PIECE_BYTES // FRAME_BYTES
        return len(self.left)


def windows(left, start):
    """(frame, Hz, longest silent run, loudest sample) of each window from start on."""
    for begin in range(start, len(left) - WINDOW + 1, WINDOW):
        crossings = 0
        run = longest = loudest = 0
        previous = left[begin]
        for sample in left[begin : begin + WINDOW]:
            if abs(sample) < SILENT:
                run += 1
                longest = max(longest, run)
            else:
                run = 0
            loudest = max(loudest, abs(sample))
            if (sample >= 0) != (previous >= 0):
                crossings += 1
            previous = sample
        yield begin, crossings * RATE / (2 * WINDOW), longest, loudest


def hears(prefix, hz, since, seconds):
    recording = Recording(prefix)
    needed = round(seconds * RATE / WINDOW)
    steady = 0
    for _, heard, longest, loudest in windows(recording.left, recording.frame_at(since)):
        tone = loudest > 3000 and longest <= GAP_SAMPLES and abs(heard - hz) <= 0.03 * hz
        steady = steady + 1 if tone else 0
        if steady >= needed:
            return 0
    return 1


def pitch(left, frame):
    """The pitch (Hz) of the window from frame on, by its zero crossings."""
    window = left[frame : frame + WINDOW]
    crossings = sum(1 for before, after in zip(window, window[1:]) if (before >= 0) != (after >= 0))
    return crossings * RATE / (2 * WINDOW)


def onsets(prefix, hz, since):
    """The wall times of the tones of HZ that begin after at least 0.2 s of silence."""
    recording = Recording(prefix)
    found = []
    quiet = 0
    left = recording.left
    for frame in range(recording.frame_at(since), len(left) - WINDOW):
        if abs(left[frame]) < SILENT:
            quiet += 1
            continue
        if quiet >= RATE // 5 and abs(pitch(left, frame) - hz) <= 0.03 * hz:
            found.append(recording.time_of(frame))
        quiet = 0
    return found


def apart(prefix, other, hz, since, skip, count):
    mine = onsets(prefix, hz, since)
    theirs = onsets(other, hz, since)
    if min(len(mine), len(theirs)) < skip + count:
        return 1
    gaps = sorted(abs(start - min(theirs, key=lambda their: abs(their - start))) * 1000
                  for start in mine[skip : skip + count])
    print(f"{mine[0]:.6f} {theirs[0]:.6f} {gaps[len(gaps) // 2]:.1f} {gaps[-1]:.1f}")
    return 0


def describe(prefix, since):
    recording = Recording(prefix)
    start = recording.frame_at(since)
    print(f"{prefix}: {len(recording.left) / RATE:.1f} s recorded, from {start / RATE:.1f} s on:")
    for frame, heard, longest, loudest in windows(recording.left, start):
        if (frame - start) % (10 * WINDOW) == 0:
            print(f"  at {frame / RATE:6.1f} s: {heard:5.0f} Hz, peak {loudest},"
                  f" longest silence {longest} samples")
    return 0


def main(args):
    command = args[0] if args else ""
    if command == "record" and len(args) == 3:
        return record(args[1], args[2])
    if command == "hears" and len(args) == 5:
        return hears(args[1], float(args[2]), float(args[3]), float(args[4]))
    if command == "apart" and len(args) == 7:
        return apart(args[1], args[2], float(args[3]), float(args[4]), int(args[5]), int(args[6]))
    if command == "describe" and len(args) == 3:
        return describe(args[1], float(args[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
