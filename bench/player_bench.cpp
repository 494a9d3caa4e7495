// Player figures: the time from SetSong+Play to the first sounding sample of the
// mix, with the song file in the page cache (warm) and, where this process may
// drop the cache, out of it (cold); and the resident memory while a song plays;
// for a 10-minute and a 60-minute MP3 at 320 kbit/s and a song of 1 GB (the
// 10-minute one 46 times over, seven and a half hours). Goals: under 20 ms warm
// for every song, and resident memory at most 48 MB over the idle program's.
// Then for songs of each common format (spoken word at 8, 16 and 22.05 kHz mono,
// music at 44.1 and 48 kHz stereo): the warm time to sound, and the CPU the
// program spends per second of the song's music.
// Then, where a FUSE share can be mounted, the time from the end of a 10 s stall
// of the share that a playing song reads from to its sound.
//
// With --formats, only the formats' figures.
//
// The songs are made with sox and lame in a fresh folder under /var/tmp (on
// disk, not in memory), which goes at the end. The mix is read on SDL's dummy
// output unless SDL_AUDIODRIVER names another.
#include <SDL.h>
#include <mpg123.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "player/AudioEngine.h"
#include "player/Playback.h"

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;
using TMs = std::chrono::duration<double, std::milli>;

namespace {

constexpr int WarmTrials = 25;
constexpr int ColdTrials = 5;
constexpr const char* DropCaches = "/proc/sys/vm/drop_caches";

struct TLength {
  const char* Label;
  int Seconds;
  int Copies;  // the song made of that many copies of a song of Seconds
};
constexpr TLength Lengths[] = {{"10 min", 600, 1}, {"60 min", 3600, 1}, {"1 GB", 600, 46}};
constexpr double GoalOverIdleMB = 48;

// The formats: a 60 s tone at the format's rate and channels, at a bit rate
// such songs have.
struct TFormatSong {
  const char* Label;
  int Rate;
  int Channels;
  int Kbits;
};
constexpr TFormatSong Formats[] = {{"8 kHz mono", 8000, 1, 16},
                                   {"16 kHz mono", 16000, 1, 32},
                                   {"22.05 kHz mono", 22050, 1, 48},
                                   {"44.1 kHz stereo", 44100, 2, 128},
                                   {"48 kHz stereo", 48000, 2, 192}};
constexpr auto CpuListening = std::chrono::seconds(5);

constexpr int StallTrials = 3;
constexpr auto StallLength = std::chrono::seconds(10);

// Set by the bench thread while the mix is silent; the mixer thread then notes
// when the first sounding frame goes out.
std::atomic<bool> Armed{false};
std::atomic<bool> Heard{false};
std::atomic<TClock::rep> HeardAt{0};
// When the mix last held a sounding frame.
std::atomic<TClock::rep> LastSoundAt{0};

void NoteFirstSound(void*, const uint8_t* stream, size_t length) {
  auto now = TClock::now();
  const auto* samples = reinterpret_cast<const int16_t*>(stream);
  size_t count = length / sizeof(int16_t);
  const int16_t* first = std::find_if(samples, samples + count, [](int16_t s) { return s != 0; });
  if (first == samples + count) return;
  LastSoundAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (!Armed.load(std::memory_order_acquire) || Heard.load(std::memory_order_relaxed)) return;
  // The mix goes out from now on at the output rate; the frame follows after its offset.
  auto frame = static_cast<double>((first - samples) / TAudioEngine::OutputChannels);
  auto offset = std::chrono::duration<double>(frame / TAudioEngine::Frequency);
  HeardAt.store(
      (now + std::chrono::duration_cast<TClock::duration>(offset)).time_since_epoch().count(),
      std::memory_order_relaxed);
  Heard.store(true, std::memory_order_release);
}

// A fresh folder under /tmp, removed with everything in it when it goes.
class TBenchFolder {
 public:
  TBenchFolder() {
    std::string pattern = "/var/tmp/tolvane-player-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    Path = pattern;
  }
  ~TBenchFolder() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
  TBenchFolder(const TBenchFolder&) = delete;
  TBenchFolder& operator=(const TBenchFolder&) = delete;

  fs::path Path;
};

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot run %s: are sox and lame installed?\n", command.c_str());
    std::exit(1);
  }
}

// -t: no header frame, so that copies of the song play on as one song.
fs::path MakeSong(const fs::path& folder, const TLength& length) {
  fs::path song = folder / ("noise-" + std::to_string(length.Seconds) + "s.mp3");
  if (!fs::exists(song)) {
    std::printf("making %s (%d s of pink noise at 320 kbit/s)...\n", song.c_str(), length.Seconds);
    // -V1: sox cannot fix the length in the header of a piped WAV and would say so.
    Run("sox -V1 -R -n -r 44100 -c 2 -b 16 -t wav - synth " + std::to_string(length.Seconds) +
        " pinknoise vol 0.5 | lame --quiet -t -b 320 -q 9 - '" + song.string() + "'");
  }
  if (length.Copies == 1) return song;
  fs::path copies = folder / ("noise-" + std::to_string(length.Copies) + "x" +
                              std::to_string(length.Seconds) + "s.mp3");
  std::printf("making %s (%s: that song %d times over)...\n", copies.c_str(), length.Label,
              length.Copies);
  std::string cat = "cat";
  for (int i = 0; i < length.Copies; ++i) cat += " '" + song.string() + "'";
  Run(cat + " > '" + copies.string() + "'");
  return copies;
}

fs::path MakeFormatSong(const fs::path& folder, const TFormatSong& format) {
  fs::path song = folder / ("tone-" + std::to_string(format.Rate) + "-" +
                            std::to_string(format.Channels) + ".mp3");
  char rate[16];
  std::snprintf(rate, sizeof rate, "%g", format.Rate / 1000.0);
  Run("sox -V1 -R -n -r " + std::to_string(format.Rate) + " -c " + std::to_string(format.Channels) +
      " -b 16 -t wav - synth 60 sine 200-2000 vol 0.5 | " + "lame --quiet --resample " + rate +
      " -b " + std::to_string(format.Kbits) + " - '" + song.string() + "'");
  return song;
}

// A music share mounted with the tests' FUSE helper, serving song.mp3 with the
// bytes of the backing file and holding its reads of [from, to) until Release.
class TStallingShare {
 public:
  TStallingShare(const fs::path& mount, const fs::path& backing, size_t from, size_t to)
      : Mount(mount) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string arguments[] = {TOLVANE_STALLING_SHARE, mount.string(), backing.string(),
                               std::to_string(from), std::to_string(to)};
    char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(),
                    arguments[3].data(), arguments[4].data(), nullptr};
    if (posix_spawn(&Helper, argv[0], &actions, nullptr, argv, environ) != 0) Helper = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    ToHelper = in[1];
    FromHelper = out[0];
    Mounted = Helper > 0 && WaitFor("ready");
  }
  ~TStallingShare() {
    if (ToHelper >= 0) close(ToHelper);
    if (FromHelper >= 0) close(FromHelper);
    if (Helper > 0) {
      kill(Helper, SIGTERM);
      waitpid(Helper, nullptr, 0);
    }
    umount2(Mount.c_str(), MNT_DETACH);
  }
  TStallingShare(const TStallingShare&) = delete;
  TStallingShare& operator=(const TStallingShare&) = delete;

  // True once the helper has said line, within a minute.
  bool WaitFor(const std::string& line) {
    auto deadline = TClock::now() + std::chrono::minutes(1);
    for (size_t end;
         (end = Heard.find('\n')) == std::string::npos || Heard.compare(0, end, line) != 0;) {
      if (end != std::string::npos) {
        Heard.erase(0, end + 1);
        continue;
      }
      pollfd ready{FromHelper, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      ssize_t got = read(FromHelper, buffer, sizeof buffer);
      if (got <= 0) return false;
      Heard.append(buffer, static_cast<size_t>(got));
    }
    Heard.erase(0, Heard.find('\n') + 1);
    return true;
  }
  void Release() {
    if (write(ToHelper, "go\n", 3) != 3) std::perror("cannot release the share");
  }

  bool Mounted = false;

 private:
  fs::path Mount;
  pid_t Helper = -1;
  int ToHelper = -1;
  int FromHelper = -1;
  std::string Heard;
};

// Drops the page cache, so that the next load reads from the disk; false where
// this process may not.
bool DropPageCache() {
  sync();
  std::ofstream drop(DropCaches);
  drop << "1\n";
  drop.flush();
  return drop.good();
}

// Resident memory of this process, in MB.
double ResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

struct TFigures {
  std::vector<double> WarmMs;
  std::vector<double> ColdMs;
  double PlayingMB = 0;
};

// SetSong+Play, and the time until the mix sounds.
double TimeToSound(TSong* song) {
  // Pause first: from its return on the mix is silent until the next Play.
  TMusicPlayer::Pause();
  Heard = false;
  Armed.store(true, std::memory_order_release);
  auto start = TClock::now();
  TMusicPlayer::SetSong(song);
  TMusicPlayer::Play();
  while (!Heard.load(std::memory_order_acquire)) {
    if (TClock::now() - start > std::chrono::seconds(10)) {
      std::fprintf(stderr, "no sound within 10 s\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Armed = false;
  auto heard = TClock::time_point(TClock::duration(HeardAt.load()));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  return TMs(heard - start).count();
}

TFigures Measure(TSong* song, bool cold) {
  TFigures figures;
  for (int trial = 0; cold && trial < ColdTrials; ++trial) {
    if (!DropPageCache()) break;
    figures.ColdMs.push_back(TimeToSound(song));
  }
  for (int trial = 0; trial < WarmTrials; ++trial) figures.WarmMs.push_back(TimeToSound(song));
  // The song has been playing since the last trial; watch it a while longer.
  for (int sample = 0; sample < 30; ++sample) {
    figures.PlayingMB = std::max(figures.PlayingMB, ResidentMB());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return figures;
}

// The silence a song file itself begins with, in ms: the encoder's lead-in that
// the decoder gives out before the music (MPEG-2 and 2.5 files have several ms).
// The time to sound counts it; the player's own part is the rest.
double LeadingSilenceMs(const fs::path& file) {
  mpg123_handle* song = mpg123_new(nullptr, nullptr);
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  mpg123_param(song, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  if (mpg123_open(song, file.c_str()) != MPG123_OK ||
      mpg123_getformat(song, &rate, &channels, &encoding) != MPG123_OK) {
    mpg123_delete(song);
    return 0;
  }
  int16_t pcm[4096];
  size_t done = 0;
  size_t silent = 0;
  while (mpg123_read(song, pcm, sizeof pcm, &done) == MPG123_OK) {
    size_t samples = done / sizeof(int16_t);
    size_t first = static_cast<size_t>(
        std::find_if(pcm, pcm + samples, [](int16_t sample) { return sample != 0; }) - pcm);
    silent += first;
    if (first < samples) break;
  }
  mpg123_delete(song);
  return 1000.0 * static_cast<double>(silent / static_cast<size_t>(channels)) /
         static_cast<double>(rate);
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU the program spends on a playing song, per second of its music: what
// CpuListening of playing costs beyond as long paused.
double CpuPerSecondOfMusic(TSong* song) {
  auto cpuOver = [](void (*command)()) {
    command();
    double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(CpuListening);
    return ProcessCpuSeconds() - before;
  };
  TMusicPlayer::SetSong(song);
  double paused = cpuOver([] { TMusicPlayer::Pause(); });
  double playing = cpuOver([] { TMusicPlayer::Play(); });
  TMusicPlayer::Pause();
  return (playing - paused) / std::chrono::duration<double>(CpuListening).count();
}

TClock::time_point LastSound() {
  return TClock::time_point(TClock::duration(LastSoundAt.load(std::memory_order_relaxed)));
}

// The song starts, plays up to where its share stalls, falls silent; the share
// answers after StallLength: the time from then to the song's sound, or a
// negative time when it never sounds again.
double StallToSound(TSong* song, const fs::path& mount, const fs::path& backing) {
  // The first bytes come, and the song sounds for 1.6 s of music beyond them.
  size_t from = TAudioEngine::ReadAhead + 64 * 1024;
  TStallingShare share(mount, backing, from, fs::file_size(backing) - 4096);
  if (!share.Mounted) return -2;
  TMusicPlayer::Pause();
  TMusicPlayer::SetSong(song);
  TMusicPlayer::Play();
  if (!share.WaitFor("waiting")) return -2;
  auto stalled = TClock::now();
  // The song has played up to the stalled bytes once the mix has been silent a while.
  while (TClock::now() - LastSound() < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_until(stalled + StallLength);
  Heard = false;
  Armed.store(true, std::memory_order_release);
  auto released = TClock::now();
  share.Release();
  while (!Heard.load(std::memory_order_acquire)) {
    if (TClock::now() - released > std::chrono::seconds(10)) {
      Armed = false;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Armed = false;
  double ms = TMs(TClock::time_point(TClock::duration(HeardAt.load())) - released).count();
  TMusicPlayer::Pause();
  return ms;
}

std::string Spread(const std::vector<double>& ms) {
  if (ms.empty()) return "       (not run)        ";
  char text[64];
  std::snprintf(text, sizeof text, "%7.2f %7.2f %8.2f", Percentile(ms, 0.5), Percentile(ms, 0.9),
                Percentile(ms, 1.0));
  return text;
}

int32_t LogToStderr(const TText& text) {
  std::fprintf(stderr, "%s\n", ToUtf8(text).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --formats: the formats' figures alone, without the long songs and the stall.
  bool formatsOnly = argc > 1 && std::string_view(argv[1]) == "--formats";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  TBenchFolder folder;
  fs::create_directories(folder.Path / "mp3");
  std::vector<fs::path> songs;
  for (const TLength& length : Lengths) {
    if (!formatsOnly) songs.push_back(MakeSong(folder.Path / "mp3", length));
  }
  std::vector<fs::path> formatSongs;
  for (const TFormatSong& format : Formats) {
    formatSongs.push_back(MakeFormatSong(folder.Path / "mp3", format));
  }
  // The share's song: a link into the folder the share is mounted on, trial by trial.
  fs::path mount = folder.Path / "share";
  fs::create_directory(mount);
  fs::create_symlink(mount / "song.mp3", folder.Path / "mp3" / "share.mp3");

  fs::current_path(folder.Path);
  SongList = std::make_unique<TSongList>();
  TModule::LogFunc = LogToStderr;
  double startMB = ResidentMB();
  TMusicPlayer::Init();
  TAudioEngine::SetMixTap(NoteFirstSound, nullptr);
  double idleMB = ResidentMB();
  bool cold = access(DropCaches, W_OK) == 0;
  auto listed = [](const fs::path& file) -> TSong* {
    // By path: the folder lists the songs in no set order.
    for (const auto& song : *SongList) {
      if (NativePath(song->Path) == fs::path("mp3") / file.filename()) return song.get();
    }
    std::fprintf(stderr, "%s is not in the catalogue\n", file.c_str());
    std::exit(1);
  };

  std::printf(
      "audio driver %s, mixes of %d frames (%.1f ms), %d warm and %d cold trials per song\n",
      SDL_GetCurrentAudioDriver(), TAudioEngine::ChunkFrames,
      1000.0 * TAudioEngine::ChunkFrames / TAudioEngine::Frequency, WarmTrials,
      cold ? ColdTrials : 0);
  std::printf("resident before the engine started: %.1f MB, idle with the engine: %.1f MB\n\n",
              startMB, idleMB);
  std::printf("%-8s %9s | %-24s | %-24s | %s\n", "song", "file", "warm: to sound, ms",
              "cold: to sound, ms", "resident playing (over idle)");
  std::printf("%-8s %9s | %7s %7s %8s | %7s %7s %8s |\n", "", "", "median", "p90", "max", "median",
              "p90", "max");
  bool met = true;
  for (size_t i = 0; i < songs.size(); ++i) {
    TFigures figures = Measure(listed(songs[i]), cold);
    double sizeMB = static_cast<double>(fs::file_size(songs[i])) / (1024 * 1024);
    std::printf("%-8s %6.1f MB | %s | %s | %.1f MB (%+.1f MB)\n", Lengths[i].Label, sizeMB,
                Spread(figures.WarmMs).c_str(), Spread(figures.ColdMs).c_str(), figures.PlayingMB,
                figures.PlayingMB - idleMB);
    met =
        met && Percentile(figures.WarmMs, 1.0) < 20 && figures.PlayingMB - idleMB <= GoalOverIdleMB;
  }
  std::printf("\ngoal (every warm start under 20 ms, resident at most %.0f MB over idle): %s\n",
              GoalOverIdleMB, met ? "met" : "NOT met");

  std::printf("\n%-16s | %-24s | %s\n", "format", "warm: to sound, ms", "CPU per second of music");
  for (size_t i = 0; i < formatSongs.size(); ++i) {
    const TFormatSong& format = Formats[i];
    TSong* song = listed(formatSongs[i]);
    std::vector<double> warm;
    for (int trial = 0; trial < WarmTrials; ++trial) warm.push_back(TimeToSound(song));
    double cpu = CpuPerSecondOfMusic(song);
    double lead = LeadingSilenceMs(formatSongs[i]);
    std::vector<double> player;
    for (double ms : warm) player.push_back(ms - lead);
    std::printf("%-16s | %s | %s | %.2f ms (%.2f %% of a core)\n", format.Label,
                Spread(warm).c_str(), Spread(player).c_str(), cpu * 1000, cpu * 100);
    met = met && Percentile(player, 1.0) < 20;
  }
  std::printf("goal (every warm start under 20 ms, in every format too): %s\n",
              met ? "met" : "NOT met");

  std::vector<double> stalls;
  int silent = 0;
  for (int trial = 0;
       trial < StallTrials && !songs.empty() && !std::string_view(TOLVANE_STALLING_SHARE).empty();
       ++trial) {
    double ms = StallToSound(listed(folder.Path / "mp3" / "share.mp3"), mount, songs[0]);
    if (ms == -2) break;  // no FUSE here
    if (ms < 0) {
      ++silent;
    } else {
      stalls.push_back(ms);
    }
  }
  std::printf(
      "\nthe playing song's share stalls for %lld s, then answers: sound again after "
      "(median / max ms) %s; never again in %d of %d trials\n",
      static_cast<long long>(StallLength.count()),
      stalls.empty() ? "-"
                     : (std::to_string(Percentile(stalls, 0.5)) + " / " +
                        std::to_string(Percentile(stalls, 1.0)))
                           .c_str(),
      silent, static_cast<int>(stalls.size()) + silent);

  TAudioEngine::SetMixTap(nullptr, nullptr);
  TMusicPlayer::Reset();
  fs::current_path("/");
  return 0;
}
