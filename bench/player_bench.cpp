// Player figures: the time from SetSong+Play to the first sounding sample of the
// mix, and the resident memory while a song plays, for a 10-minute and a
// 60-minute MP3. Goals: under 20 ms and under 40 MB whatever the length.
//
// The songs are made in /tmp with sox and lame on the first run and kept there.
// The mix is read on SDL's dummy output unless SDL_AUDIODRIVER names another.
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

constexpr int Trials = 25;
const fs::path SongCache = "/tmp/tolvane-player-bench";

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

fs::path MakeSong(const TLength& length) {
  fs::create_directories(SongCache);
  fs::path song = SongCache / ("noise-" + std::to_string(length.Seconds) + "s.mp3");
  if (fs::exists(song)) return song;
  std::printf("making %s (%s of pink noise at 128 kbit/s)...\n", song.c_str(), length.Label);
  std::fflush(stdout);
  fs::path partial = song;
  partial += ".part";
  // -V1: sox cannot fix the length in the header of a piped WAV and would say so.
  std::string command =
      "sox -V1 -R -n -r 44100 -c 2 -b 16 -t wav - synth " + std::to_string(length.Seconds) +
      " pinknoise vol 0.5 | lame --quiet -b 128 -q 7 - '" + partial.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s: are sox and lame installed?\n", song.c_str());
    std::exit(1);
  }
  fs::rename(partial, song);
  return song;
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
  std::vector<double> LoadMs;
  std::vector<double> FirstSoundMs;
  double PlayingMB = 0;
};

TFigures Measure(TSong* song) {
  TFigures figures;
  for (int trial = 0; trial < Trials; ++trial) {
    // Pause first: from its return on the mix is silent until the next Play.
    TMusicPlayer::Pause();
    Heard = false;
    Armed.store(true, std::memory_order_release);
    auto start = TClock::now();
    TMusicPlayer::SetSong(song);
    auto loaded = TClock::now();
    TMusicPlayer::Play();
    while (!Heard.load(std::memory_order_acquire)) {
      if (TClock::now() - start > std::chrono::seconds(5)) {
        std::fprintf(stderr, "no sound within 5 s\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Armed = false;
    auto heard = TClock::time_point(TClock::duration(HeardAt.load()));
    figures.LoadMs.push_back(TMs(loaded - start).count());
    figures.FirstSoundMs.push_back(TMs(heard - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // The song has been playing since the last trial; watch it a while longer.
  for (int sample = 0; sample < 30; ++sample) {
    figures.PlayingMB = std::max(figures.PlayingMB, ResidentMB());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return figures;
}

int32_t LogToStderr(const TText& text) {
  std::fprintf(stderr, "%s\n", ToUtf8(text).c_str());
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  std::vector<fs::path> songs;
  for (const TLength& length : Lengths) songs.push_back(MakeSong(length));

  fs::path folder = SongCache / ("run-" + std::to_string(getpid()));
  fs::create_directories(folder / "mp3");
  for (size_t i = 0; i < songs.size(); ++i) {
    fs::create_symlink(songs[i], folder / "mp3" / songs[i].filename());
  }
  fs::current_path(folder);
  SongList = std::make_unique<TSongList>();
  TModule::LogFunc = LogToStderr;
  double startMB = ResidentMB();
  TMusicPlayer::Init();
  if (SongList->size() != songs.size()) return 1;
  Mix_SetPostMix(NoteFirstSound, nullptr);

  std::printf("audio driver %s, mixes of %d frames (%.1f ms), %d trials per song\n",
              SDL_GetCurrentAudioDriver(), TAudioEngine::ChunkFrames,
              1000.0 * TAudioEngine::ChunkFrames / TAudioEngine::Frequency, Trials);
  std::printf("resident before the engine started: %.1f MB\n\n", startMB);
  std::printf("%-8s %9s | %-24s | %-24s | %s\n", "song", "file", "SetSong (load) ms",
              "SetSong+Play to sound ms", "resident playing");
  std::printf("%-8s %9s | %7s %7s %8s | %7s %7s %8s |\n", "", "", "median", "p90", "max", "median",
              "p90", "max");
  bool met = true;
  for (size_t i = 0; i < songs.size(); ++i) {
    TFigures figures = Measure(TMusicPlayer::GetSongFromID(static_cast<int32_t>(i + 1)));
    double sizeMB = static_cast<double>(fs::file_size(songs[i])) / (1024 * 1024);
    double worst = Percentile(figures.FirstSoundMs, 1.0);
    std::printf("%-8s %6.1f MB | %7.2f %7.2f %8.2f | %7.2f %7.2f %8.2f | %.1f MB\n",
                Lengths[i].Label, sizeMB, Percentile(figures.LoadMs, 0.5),
                Percentile(figures.LoadMs, 0.9), Percentile(figures.LoadMs, 1.0),
                Percentile(figures.FirstSoundMs, 0.5), Percentile(figures.FirstSoundMs, 0.9), worst,
                figures.PlayingMB);
    met = met && worst < 20 && figures.PlayingMB < 40;
  }
  std::printf("\ngoal (every start under 20 ms, under 40 MB resident): %s\n",
              met ? "met" : "NOT met");

  Mix_SetPostMix(nullptr, nullptr);
  fs::current_path(SongCache);
  fs::remove_all(folder);
  return 0;
}
