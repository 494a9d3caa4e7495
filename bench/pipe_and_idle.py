#!/usr/bin/env python3
"""The jukebox beside MPD: a change of song to its first sound in the rooms'
pipe, the first sound on SDL's output after a short and a long idle, and the
cost of idling and of playing. Prints figures; judges nothing.

Runs inside a private network namespace (bench/run-pipe-idle makes one), as
root: the jukebox listens on port 80 there. Each program plays into a named
pipe read by the same reader, which reads as Snapcast's server does (20 ms of
sound every 20 ms) and notes when it first finds sound after a command. MPD
is Debian's, run as this script's own process with a configuration of its own
and its fifo output, never the system's service.
"""

import argparse
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

RATE = 44100
FRAME = 4
READ_BYTES = 3528  # 20 ms, as Snapcast's server reads
LOUD = 64  # a sample above this is sound, not the codec's dither
BOUND = 10.0  # seconds: anything slower than this hangs


def now():
    return time.monotonic()


def loud(data):
    view = memoryview(data)[: len(data) - len(data) % 2].cast("h")
    return any(abs(sample) > LOUD for sample in view)


class Reader:
    """Reads a pipe every pace seconds (0: as fast as it comes) and notes the
    times of the reads that held sound."""

    def __init__(self, path, pace):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.pace = pace
        self.loud_times = []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        next_read = now()
        while not self.stop:
            if self.pace:
                next_read += self.pace
            else:
                select.select([self.fd], [], [], 0.05)
            try:
                data = os.read(self.fd, READ_BYTES)
            except BlockingIOError:
                data = b""
            if data and loud(data):
                with self.lock:
                    self.loud_times.append(now())
            if self.pace:
                time.sleep(max(0.0, next_read - now()))

    def first_sound_after(self, start):
        deadline = now() + BOUND
        while now() < deadline:
            with self.lock:
                later = [t for t in self.loud_times if t > start]
            if later:
                return later[0]
            time.sleep(0.001)
        return None

    def silent_since(self, start, quiet):
        """Waits until no sound came for quiet seconds after start."""
        deadline = now() + BOUND
        while now() < deadline:
            with self.lock:
                last = max([t for t in self.loud_times if t > start], default=start)
            if now() - last > quiet:
                return True
            time.sleep(0.01)
        return False

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def switches(pid):
    """Context switches of the main thread, and of all the others summed: each
    time a thread sleeps it switches, so they count its wakeups."""
    main, others = 0, 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                count = sum(int(line.split()[1]) for line in status if "ctxt_switches:" in line)
        except FileNotFoundError:
            continue
        if int(task) == pid:
            main += count
        else:
            others += count
    return main, others


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def idle_cost(pid, seconds):
    """CPU (% of a core) over seconds, and the wakeups a second of the main
    thread and of the others."""
    hz = os.sysconf("SC_CLK_TCK")
    ticks, woken, start = cpu_ticks(pid), switches(pid), now()
    time.sleep(seconds)
    elapsed = now() - start
    main, others = switches(pid)
    return (100.0 * (cpu_ticks(pid) - ticks) / hz / elapsed,
            ((main - woken[0]) / elapsed, (others - woken[1]) / elapsed))


class Jukebox:
    def __init__(self, program, work, env):
        self.work = work
        folder = os.path.join(work, "jukebox")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "mp3"))
        shutil.copy(program, os.path.join(folder, "tolvane"))
        for song in ("hush.mp3", "tone.mp3"):
            shutil.copy(os.path.join(work, song), os.path.join(folder, "mp3", song))
        self.log = open(os.path.join(work, "jukebox.log"), "w")
        self.started = now()
        self.process = subprocess.Popen([os.path.join(folder, "tolvane")], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        page = None
        deadline = now() + BOUND
        while page is None and now() < deadline:
            try:
                page = urllib.request.urlopen("http://127.0.0.1/", timeout=1).read().decode()
            except OSError:
                time.sleep(0.001)
        self.serving = now() - self.started
        if page is None:
            raise SystemExit("the jukebox did not answer")
        self.ids = {}
        for name in ("hush", "tone"):
            found = re.search(r'name="song_id" value="(\d+)" />\s*<input type="submit" value="'
                              + name + '"', page)
            if not found:
                raise SystemExit("no button for " + name + " in the page")
            self.ids[name] = found.group(1)

    @property
    def pid(self):
        return self.process.pid

    def post(self, body):
        urllib.request.urlopen("http://127.0.0.1/", data=body.encode(), timeout=BOUND).read()

    def play(self, name):
        # As the page's forms post it (text/plain).
        self.post("form_name=changesong\r\nsong_id=" + self.ids[name] + "\r\n")

    def pause(self):
        self.post("form_name=pause\r\n")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


class Mpd:
    def __init__(self, work, fifo):
        music = os.path.join(work, "music")
        os.makedirs(music, exist_ok=True)
        for song in ("hush.mp3", "tone.mp3"):
            shutil.copy(os.path.join(work, song), os.path.join(music, song))
        self.socket_path = os.path.join(work, "mpd.socket")
        config = os.path.join(work, "mpd.conf")
        with open(config, "w") as out:
            out.write(f'''music_directory "{music}"
db_file "{work}/mpd.db"
log_file "{work}/mpd.log"
bind_to_address "{self.socket_path}"
zeroconf_enabled "no"
connection_timeout "3600"
audio_output {{
  type "fifo"
  name "bench"
  path "{fifo}"
  format "44100:16:2"
}}
''')
        for stale in (self.socket_path, os.path.join(work, "mpd.db")):
            if os.path.exists(stale):
                os.remove(stale)
        self.started = now()
        self.process = subprocess.Popen(["mpd", "--no-daemon", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = now() + BOUND
        self.connection = None
        while self.connection is None and now() < deadline:
            try:
                connection = socket.socket(socket.AF_UNIX)
                connection.connect(self.socket_path)
                self.connection = connection
            except OSError:
                time.sleep(0.001)
        if self.connection is None:
            raise SystemExit("mpd did not answer")
        self.replies = self.connection.makefile("r")
        self.replies.readline()  # OK MPD version
        self.serving = now() - self.started
        self.command("update")
        while "updating_db" in self.command("status"):
            time.sleep(0.05)
        self.command("clear")
        self.command('add "hush.mp3"')
        self.command('add "tone.mp3"')
        self.positions = {"hush": 0, "tone": 1}

    @property
    def pid(self):
        return self.process.pid

    def command(self, line):
        self.connection.sendall((line + "\n").encode())
        reply = ""
        while True:
            answer = self.replies.readline()
            if not answer or answer.startswith("OK") or answer.startswith("ACK"):
                return reply
            reply += answer

    def play(self, name):
        self.command(f"play {self.positions[name]}")

    def pause(self):
        self.command("pause 1")

    def stop(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait()


def change_latencies(player, reader, changes):
    """Command to first sound in the pipe, over changes from silence to sound."""
    times = []
    for _ in range(changes):
        player.play("hush")
        reader.silent_since(now(), 0.3)
        start = now()
        player.play("tone")
        heard = reader.first_sound_after(start)
        times.append((heard - start) * 1000 if heard else float("inf"))
    return times


def pipe_round(name, start, work, idle_seconds, play_seconds, changes):
    fifo = os.path.join(work, name + ".fifo")
    if os.path.exists(fifo):
        os.remove(fifo)
    figures = {}
    if name == "mpd":
        player = start(fifo)
        reader = Reader(fifo, 0.02)
    else:
        os.mkfifo(fifo)
        reader = Reader(fifo, 0.02)
        player = start(fifo)
    try:
        figures["serving"] = player.serving * 1000
        time.sleep(5)  # past the start-up's own work, and the output's rest
        figures["idle rss"] = resident_mb(player.pid)
        figures["idle cpu"], figures["idle wakeups"] = idle_cost(player.pid, idle_seconds)
        figures["change"] = change_latencies(player, reader, changes)
        player.play("tone")
        time.sleep(1)
        figures["playing cpu"], _ = idle_cost(player.pid, play_seconds)
        figures["playing rss"] = resident_mb(player.pid)
        player.pause()
        time.sleep(5)
        figures["paused cpu"], figures["paused wakeups"] = idle_cost(player.pid, play_seconds)
    finally:
        player.stop()
        reader.close()
    return figures


def sdl_after_idle(program, work, idles, repeats):
    """Change to first sound on SDL's disk output, read from a pipe as fast as
    it comes, after the player idled (paused) for each of idles seconds."""
    fifo = os.path.join(work, "sdl.fifo")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    reader = Reader(fifo, 0)
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=fifo)
    env.pop("TOLVANE_PIPE", None)
    jukebox = Jukebox(program, work, env)
    results = {}
    try:
        for idle in idles:
            results[idle] = []
            for _ in range(repeats if idle < 60 else 1):
                jukebox.play("hush")
                time.sleep(0.3)
                jukebox.pause()
                time.sleep(idle)
                start = now()
                jukebox.play("tone")
                heard = reader.first_sound_after(start)
                results[idle].append((heard - start) * 1000 if heard else float("inf"))
                jukebox.pause()
    finally:
        jukebox.stop()
        reader.close()
    return results


def make_songs(work):
    for name, effect in (("tone", ["sine", "440", "vol", "0.5"]), ("hush", [])):
        wav = os.path.join(work, name + ".wav")
        command = ["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", wav, "synth", "30"]
        if effect:
            command += effect
        else:
            command = ["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", wav, "trim", "0", "30"]
        subprocess.run(command, check=True)
        subprocess.run(["lame", "--quiet", "-b", "128", wav, os.path.join(work, name + ".mp3")],
                       check=True)


def spread(values):
    values = sorted(values)
    if not values:
        return "-"
    return f"{statistics.median(values):.2f} ({values[0]:.2f}-{values[-1]:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("work")
    parser.add_argument("programs", nargs="+", metavar="LABEL=PROGRAM",
                        help="jukebox programs to measure, labelled (after=build/tolvane)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--changes", type=int, default=8)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--play-seconds", type=float, default=30)
    parser.add_argument("--long-idle", type=float, default=600,
                        help="the long idle before a change on SDL's output, seconds")
    parser.add_argument("--no-mpd", action="store_true")
    parser.add_argument("--only", choices=("pipe", "sdl"),
                        help="only the pipe's figures, or only SDL's output after idle")
    options = parser.parse_args()
    work = options.work
    make_songs(work)
    programs = [entry.split("=", 1) for entry in options.programs]

    starters = {}
    for label, program in programs:
        starters[label] = (lambda program: lambda fifo: Jukebox(
            program, work, dict(os.environ, TOLVANE_PIPE=fifo, SDL_AUDIODRIVER="dummy")))(program)
    if not options.no_mpd and shutil.which("mpd"):
        starters["mpd"] = lambda fifo: Mpd(work, fifo)

    if options.only != "sdl":
        pipe_figures(options, work, starters)
    if options.only != "pipe":
        sdl_figures(options, work, programs)


def pipe_figures(options, work, starters):
    rounds = {label: [] for label in starters}
    for number in range(options.rounds):
        for label, start in starters.items():
            print(f"round {number + 1}: {label}", file=sys.stderr, flush=True)
            rounds[label].append(pipe_round(label, start, work, options.idle_seconds,
                                            options.play_seconds, options.changes))

    print(f"\nInto the rooms' pipe, read 20 ms every 20 ms; {options.rounds} rounds of "
          f"{options.changes} changes, CPU over {options.idle_seconds:g} s idle before the "
          f"first song, {options.play_seconds:g} s playing and {options.play_seconds:g} s "
          f"paused; median (least-most)")
    print("| figure | " + " | ".join(starters) + " |")
    print("|---|" + "---|" * len(starters))
    rows = [
        ("change to first sound in the pipe, ms", lambda f: f["change"]),
        ("CPU while nothing plays, before the first song, % of a core", lambda f: [f["idle cpu"]]),
        ("wakeups a second then, main thread", lambda f: [f["idle wakeups"][0]]),
        ("wakeups a second then, other threads", lambda f: [f["idle wakeups"][1]]),
        ("CPU while paused, % of a core", lambda f: [f["paused cpu"]]),
        ("wakeups a second then, main thread", lambda f: [f["paused wakeups"][0]]),
        ("wakeups a second then, other threads", lambda f: [f["paused wakeups"][1]]),
        ("CPU while a 44.1 kHz song plays, % of a core", lambda f: [f["playing cpu"]]),
        ("resident memory idle, MB", lambda f: [f["idle rss"]]),
        ("resident memory playing, MB", lambda f: [f["playing rss"]]),
        ("start to serving, ms", lambda f: [f["serving"]]),
    ]
    for title, take in rows:
        cells = [spread([value for f in rounds[label] for value in take(f)]) for label in starters]
        print(f"| {title} | " + " | ".join(cells) + " |")



def sdl_figures(options, work, programs):
    idles = [1.0, options.long_idle]
    print(f"\nOn SDL's output (its disk output into a pipe read as fast as it comes): change "
          f"to first sound after the player was paused for {idles[0]:g} s and {idles[1]:g} s, ms")
    for label, program in programs:
        results = sdl_after_idle(program, work, idles, 5)
        print(f"{label}: " + ", ".join(f"after {idle:g} s: {spread(times)}"
                                       for idle, times in results.items()))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
