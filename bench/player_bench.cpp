// Player figures: the time from SetSong+Play to the first sounding sample of the
// mix, with the song file in the page cache (warm) and, where this process may
// drop the cache, out of it (cold); and the resident memory while a song plays;
// for a 10-minute and a 60-minute MP3 at 320 kbit/s. Goals: under 20 ms warm for
// either song, and resident memory at most 20 MB over the song file's size.
//
// The songs are made with sox and lame in a fresh folder under /tmp, which goes
// at the end. The mix is read on SDL's dummy output unless SDL_AUDIODRIVER
// names another.
#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Log.h"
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
};
constexpr TLength Lengths[] = {{"10 min", 600}, {"60 min", 3600}};

// Set by the bench thread while the mix is silent; the mixer thread then notes
// when the first sounding frame goes out.
std::atomic<bool> Armed{false};
std::atomic<bool> Heard{false};
std::atomic<TClock::rep> HeardAt{0};

void NoteFirstSound(void*, Uint8* stream, int length) {
  if (!Armed.load(std::memory_order_acquire) || Heard.load(std::memory_order_relaxed)) return;
  auto now = TClock::now();
  const auto* samples = reinterpret_cast<const int16_t*>(stream);
  size_t count = static_cast<size_t>(length) / sizeof(int16_t);
  const int16_t* first = std::find_if(samples, samples + count, [](int16_t s) { return s != 0; });
  if (first == samples + count) return;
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
    std::string pattern = (fs::temp_directory_path() / "tolvane-player-bench-XXXXXX").string();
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

fs::path MakeSong(const fs::path& folder, const TLength& length) {
  fs::path song = folder / ("noise-" + std::to_string(length.Seconds) + "s.mp3");
  std::printf("making %s (%s of pink noise at 320 kbit/s)...\n", song.c_str(), length.Label);
  // -V1: sox cannot fix the length in the header of a piped WAV and would say so.
  std::string command =
      "sox -V1 -R -n -r 44100 -c 2 -b 16 -t wav - synth " + std::to_string(length.Seconds) +
      " pinknoise vol 0.5 | lame --quiet -b 320 -q 9 - '" + song.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s: are sox and lame installed?\n", song.c_str());
    std::exit(1);
  }
  return song;
}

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

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  TBenchFolder folder;
  fs::create_directories(folder.Path / "mp3");
  std::vector<fs::path> songs;
  for (const TLength& length : Lengths) songs.push_back(MakeSong(folder.Path / "mp3", length));

  fs::current_path(folder.Path);
  SongList = std::make_unique<TSongList>();
  TModule::LogFunc = LogToStderr;
  double startMB = ResidentMB();
  TMusicPlayer::Init();
  if (SongList->size() != songs.size()) return 1;
  Mix_SetPostMix(NoteFirstSound, nullptr);
  bool cold = access(DropCaches, W_OK) == 0;

  std::printf("audio driver %s, mixes of %d frames (%.1f ms), %d warm and %d cold trials per song\n",
              SDL_GetCurrentAudioDriver(), TAudioEngine::ChunkFrames,
              1000.0 * TAudioEngine::ChunkFrames / TAudioEngine::Frequency, WarmTrials,
              cold ? ColdTrials : 0);
  std::printf("resident before the engine started: %.1f MB\n\n", startMB);
  std::printf("%-8s %9s | %-24s | %-24s | %s\n", "song", "file", "warm: to sound, ms",
              "cold: to sound, ms", "resident playing");
  std::printf("%-8s %9s | %7s %7s %8s | %7s %7s %8s |\n", "", "", "median", "p90", "max", "median",
              "p90", "max");
  bool met = true;
  for (size_t i = 0; i < songs.size(); ++i) {
    // By ID: the folder lists the songs in no set order.
    TSong* song = nullptr;
    for (const auto& listed : *SongList) {
      if (NativePath(listed->Path) == fs::path("mp3") / songs[i].filename()) song = listed.get();
    }
    TFigures figures = Measure(song, cold);
    double sizeMB = static_cast<double>(fs::file_size(songs[i])) / (1024 * 1024);
    std::printf("%-8s %6.1f MB | %s | %s | %.1f MB\n", Lengths[i].Label, sizeMB,
                Spread(figures.WarmMs).c_str(), Spread(figures.ColdMs).c_str(), figures.PlayingMB);
    met = met && Percentile(figures.WarmMs, 1.0) < 20 && figures.PlayingMB <= 20 + sizeMB;
  }
  std::printf("\ngoal (every warm start under 20 ms, resident at most 20 MB over the file): %s\n",
              met ? "met" : "NOT met");

  Mix_SetPostMix(nullptr, nullptr);
  TMusicPlayer::Reset();
  fs::current_path("/");
  return 0;
}
