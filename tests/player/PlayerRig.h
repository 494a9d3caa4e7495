// What the player tests share: a working folder, the real engine on SDL's dummy
// output, a recording of the final mix, and the decoded songs to hold it against.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "player/AudioEngine.h"
#include "player/Playback.h"

// A fresh folder in the system's folder for temporary files that is the
// working directory while it lives.
class TWorkingFolder {
 public:
  TWorkingFolder();
  ~TWorkingFolder();
  TWorkingFolder(const TWorkingFolder&) = delete;
  TWorkingFolder& operator=(const TWorkingFolder&) = delete;

  const std::filesystem::path& Path() const { return Folder; }

 private:
  std::filesystem::path Previous;
  std::filesystem::path Folder;
};

// One stereo frame of 16-bit samples, both channels in one word: 0 is silence.
using TFrame = uint32_t;
using TFrames = std::vector<TFrame>;

// The number of frames the mixer puts out in that many milliseconds.
constexpr size_t FramesIn(int milliseconds) {
  return static_cast<size_t>(TAudioEngine::Frequency) * static_cast<size_t>(milliseconds) / 1000;
}

// Records every frame heard while it lives: the final mix, and silence at the
// pace of the music while the output is quiet and mixes nothing.
class TMixRecorder {
 public:
  TMixRecorder();
  ~TMixRecorder();
  TMixRecorder(const TMixRecorder&) = delete;
  TMixRecorder& operator=(const TMixRecorder&) = delete;

  // The number of frames mixed so far: a mark to read from.
  size_t Mark() const;
  // The frames from mark on, once at least count of them have been mixed.
  TFrames WaitFrom(size_t mark, size_t count) const;
  // The mark of the first of count silent frames in a row that follow a
  // sounding frame, from mark on, once they have been mixed: where a sound
  // that plays from mark on falls silent.
  size_t WaitForSilence(size_t mark, size_t count) const;
  // The mixes the output has made so far: none while it is quiet.
  size_t Mixes() const;
  // True once the output is quiet: it has said that no mix comes until the next.
  bool WaitForQuiet() const;

 private:
  static void Record(void* recorder, const uint8_t* stream, size_t length);
  // Adds the silence heard so far while the output is quiet. Under Mutex.
  void PadQuiet() const;

  // Guards what follows, which the mixer thread writes. The waits take it
  // rather than the audio lock, so that a mix that hangs cannot hold them past
  // their deadline.
  mutable std::mutex Mutex;
  mutable TFrames Mixed;
  size_t MixCount = 0;
  // Since when the output is quiet, and the frame heard then; none while it mixes.
  std::optional<std::chrono::steady_clock::time_point> QuietSince;
  size_t QuietFrom = 0;
};

// The file decoded whole, in the output format.
TFrames Decode(const std::filesystem::path& file);
// The length of the song in the file, as the engine reckons it.
double Duration(const std::filesystem::path& file);
// The frames that are not silence, in order.
TFrames Sounding(const TFrames& frames);

// mixed[from...] holds song from its first frame on, and silence after its end.
testing::AssertionResult HoldsFrom(const TFrames& mixed, size_t from, const TFrames& song);
// No frame sounds.
testing::AssertionResult IsSilent(const TFrames& frames);
// Mixing put out exactly the song's sounding frames from the beginning, each once.
testing::AssertionResult SoundsLike(const TFrames& mixed, const TFrames& song);
// The song starts somewhere in mixed, from its first frame, and runs on to the
// end of mixed: silence before it, nothing of any other sound.
testing::AssertionResult StartsFromBeginning(const TFrames& mixed, const TFrames& song);

// The player over a folder mp3/ of test songs, started once per process on
// SDL's dummy output. The folder's entries that only Linux has (see
// PlayerRigLinux.h) are there on Linux alone.
class TPlayerRig {
 public:
  static TPlayerRig& Get();

  // The catalogued song with that display name. The folder holds:
  //   noise-a    0.6 s of white noise
  //   noise-b    0.4 s of pink noise
  //   Café ♫     noise-a under a name beyond ASCII and beyond Latin-1
  //   text       a text file
  //   folder     a sub-folder
  //   gone       a file removed after start-up
  //   long       a link to LongSong, which a test makes and removes; on
  //              Windows, where links need a privilege, LongSong itself
  //   café       noise-a under a name that is not UTF-8 (é is the byte 0xE9);
  //              Linux only, as are the entries below
  //   slash      noise-a as back\slash.mp3
  //   fifo       a FIFO
  //   device     the device /dev/zero, or a link to it where this process
  //              may not make device nodes
  //   stalled    noise-a, for TStalledFile
  //   share      a link to song.mp3 in the folder ShareMount, for TStallingShare
  static TSong* Song(std::u16string_view name);
  // Where a music share may be mounted: an empty folder.
  std::filesystem::path ShareMount() const;
  // Where the song long links to, outside mp3/; on Windows the song's own file.
  std::filesystem::path LongSong() const;
  // noise-a and noise-b decoded.
  const TFrames& NoiseA() const { return NoiseAFrames; }
  const TFrames& NoiseB() const { return NoiseBFrames; }
  TMixRecorder& Recorder() { return *MixRecorder; }

 private:
  TPlayerRig();
  // Lets go of the current song before its folder goes: Windows keeps a
  // folder whose file is open.
  ~TPlayerRig();

  std::unique_ptr<TWorkingFolder> Folder;
  std::unique_ptr<TMixRecorder> MixRecorder;
  TFrames NoiseAFrames;
  TFrames NoiseBFrames;
};

// Makes the entries of the rig's folder songs that only this system has (see
// TPlayerRig::Song).
void MakeSystemEntries(const TPlayerRig& rig, const std::filesystem::path& songs);

// Starts every test from the state Init leaves.
class TPlayerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { TPlayerRig::Get(); }
  void SetUp() override { TMusicPlayer::Reset(); }

  TPlayerRig& Rig() { return TPlayerRig::Get(); }
  TMixRecorder& Mix() { return Rig().Recorder(); }
};

// Runs command on a thread of its own and waits for it at most HangLimit
// (long enough for any answer on a loaded machine); true when it returned in
// time. A command that is still running is left to end once unblocked.
bool ReturnsInTime(std::function<void()> command);

// The file made of count copies of the song file, which must have no header
// frame of its own (lame -t), so that the copies play as one song.
void RepeatSong(const std::filesystem::path& song, size_t count, const std::filesystem::path& to);
// The song file behind an ID3 tag of padding bytes, beside it, so that the
// music begins that far into the file.
std::filesystem::path PaddedSong(const std::filesystem::path& song, size_t padding);

// The fixtures folder of the sources.
std::filesystem::path FixturePath(const std::string& name);
