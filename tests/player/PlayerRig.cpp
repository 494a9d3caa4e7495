/*
 * Builds the surroundings the player tests share and turns the engine's output into frames they
 * can check. A tap on the engine appends each mix to one recording, and stretches without mixes
 * are filled with zero frames by the clock, so positions in the recording stand for time. A test
 * takes a mark, gives the player a command and waits for frames from that mark on. The comparison
 * helpers then hold those frames against the fixture songs, decoded separately with libmpg123. The
 * rig that ties this together is built once per process, and its song list and temporary folder
 * last as long as it does.
 */
#include "PlayerRig.h"

#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The engine's output is the only device this process opens; 0 while it rests.
SDL_AudioDeviceID OutputDevice() {
  for (SDL_AudioDeviceID id = 1; id <= 16; ++id) {
    if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED) return id;
  }
  return 0;
}

// Returns the size of the recording when no frame sounds, which callers compare against to detect
// silence.
size_t FirstSounding(const TFrames& frames) {
  return static_cast<size_t>(
      std::find_if(frames.begin(), frames.end(), [](TFrame frame) { return frame != 0; }) -
      frames.begin());
}

struct TCloseMpg123 {
  void operator()(mpg123_handle* song) const { mpg123_delete(song); }
};
using TMpg123 = std::unique_ptr<mpg123_handle, TCloseMpg123>;

void WriteFile(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

TWorkingFolder::TWorkingFolder() : Previous(fs::current_path()) {
  // A name that no other folder has: the one that this process makes.
  std::random_device random;
  // create_directory returns false when the folder already exists, so a name that is taken leads
  // to another draw.
  do {
    Folder = fs::temp_directory_path() / ("tolvane-player-" + std::to_string(random()));
  } while (!fs::create_directory(Folder));
  fs::current_path(Folder);
}

TWorkingFolder::~TWorkingFolder() {
  std::error_code ignored;
  // Leaves the folder before deleting it, since Windows does not remove a process's current
  // directory. The error codes keep the destructor from throwing.
  fs::current_path(Previous, ignored);
  fs::remove_all(Folder, ignored);
}

TMixRecorder::TMixRecorder() {
  TAudioEngine::SetMixTap(Record, this);
}

TMixRecorder::~TMixRecorder() {
  TAudioEngine::SetMixTap(nullptr, nullptr);
}

void TMixRecorder::Record(void* recorder, const uint8_t* stream, size_t length) {
  auto& self = *static_cast<TMixRecorder*>(recorder);
  std::lock_guard lock(self.Mutex);
  // Padding comes first: the silence up to now must be in place before new frames are appended or
  // a new quiet stretch starts counting.
  self.PadQuiet();
  if (stream == nullptr) {
    self.QuietSince = std::chrono::steady_clock::now();
    self.QuietFrom = self.Mixed.size();
    return;
  }
  self.QuietSince.reset();
  // Padded silence does not count, so a test can tell an output that rests from one that mixes
  // zeros.
  ++self.MixCount;
  TFrames& mixed = self.Mixed;
  size_t start = mixed.size();
  mixed.resize(start + length / sizeof(TFrame));
  std::memcpy(mixed.data() + start, stream, (mixed.size() - start) * sizeof(TFrame));
}

// The caller must hold Mutex. The target length is worked out from where the quiet began, not
// added to the last padding, so repeated calls pile up no rounding: with QuietFrom at 1000 and 150
// ms gone, each call asks for 1000 + FramesIn(150) frames, and the second adds nothing.
void TMixRecorder::PadQuiet() const {
  if (!QuietSince) return;
  auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - *QuietSince);
  size_t heard = QuietFrom + FramesIn(static_cast<int>(quiet.count()));
  if (Mixed.size() < heard) Mixed.resize(heard, 0);
}

size_t TMixRecorder::Mark() const {
  // The audio lock waits for a mix under way: what it puts out counts as
  // before the mark. A resting output has none.
  SDL_AudioDeviceID device = OutputDevice();
  // The device lock is taken before Mutex, the order a mix follows when it calls Record; the
  // reverse order could deadlock.
  if (device != 0) SDL_LockAudioDevice(device);
  size_t mark;
  {
    std::lock_guard lock(Mutex);
    PadQuiet();
    mark = Mixed.size();
  }
  if (device != 0) SDL_UnlockAudioDevice(device);
  return mark;
}

size_t TMixRecorder::Mixes() const {
  std::lock_guard lock(Mutex);
  return MixCount;
}

bool TMixRecorder::WaitForQuiet() const {
  return WaitUntil(
      [this] {
        std::lock_guard lock(Mutex);
        return QuietSince.has_value();
      },
      SoundLimit);
}

// Returns everything recorded from the mark on, which can be more than count frames. On a timeout
// it reports a failure and still returns what there is.
TFrames TMixRecorder::WaitFrom(size_t mark, size_t count) const {
  auto mixed = [&] {
    std::lock_guard lock(Mutex);
    PadQuiet();
    return Mixed.size() >= mark + count;
  };
  if (!WaitUntil(mixed, SoundLimit)) ADD_FAILURE() << "the mixer put out too few frames in time";
  std::lock_guard lock(Mutex);
  if (Mixed.size() <= mark) return {};
  return TFrames(Mixed.begin() + static_cast<ptrdiff_t>(mark), Mixed.end());
}

// Returns the position just after the last sounding frame, once count silent frames follow it.
// Silence before the first sound does not count. With mark 10, count 3 and sound in frames 10 and
// 11, silentFrom is 12 and frame 14 completes the run, as 14 + 1 - 12 = 3.
size_t TMixRecorder::WaitForSilence(size_t mark, size_t count) const {
  bool sounded = false;
  size_t silentFrom = mark;
  size_t next = mark;
  auto silent = [&] {
    std::lock_guard lock(Mutex);
    PadQuiet();
    // next is kept between polls, so frames already judged are not scanned again.
    for (; next < Mixed.size(); ++next) {
      if (Mixed[next] != 0) {
        sounded = true;
        silentFrom = next + 1;
      } else if (sounded && next + 1 - silentFrom >= count) {
        return true;
      }
    }
    return false;
  };
  if (WaitUntil(silent, SoundLimit)) return silentFrom;
  ADD_FAILURE() << (sounded ? "the mix never fell silent" : "the mix never sounded");
  return next;
}

// Gives a null handle when the song cannot be opened; callers must check for it.
TMpg123 OpenSong(const fs::path& file) {
  TMpg123 song(mpg123_new(nullptr, nullptr));
  if (!song) return song;
  mpg123_param(song.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // The output's format, which the fixtures have.
  mpg123_format_none(song.get());
  mpg123_format(song.get(), TAudioEngine::Frequency, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  // libmpg123 takes the name as UTF-8 on Windows too.
  std::u8string name = file.u8string();
  if (mpg123_open(song.get(), reinterpret_cast<const char*>(name.c_str())) != MPG123_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << mpg123_strerror(song.get());
    song.reset();
  }
  return song;
}

TFrames Decode(const fs::path& file) {
  TFrames frames;
  TMpg123 song = OpenSong(file);
  if (!song) return frames;
  // Aligned for TFrame because the bytes are read back as frames below.
  alignas(TFrame) unsigned char pcm[16384];
  size_t done = 0;
  for (int result = MPG123_OK; result == MPG123_OK || result == MPG123_NEW_FORMAT;) {
    result = mpg123_read(song.get(), pcm, sizeof pcm, &done);
    const auto* decoded = reinterpret_cast<const TFrame*>(pcm);
    // Appended before the loop tests the result, so frames delivered by the last read are kept.
    frames.insert(frames.end(), decoded, decoded + done / sizeof(TFrame));
  }
  return frames;
}

// In seconds, or -1 when the song cannot be opened or its format not read.
double Duration(const fs::path& file) {
  TMpg123 song = OpenSong(file);
  long rate;
  int channels;
  int encoding;
  // The length is known once the first frame has been read.
  if (!song || mpg123_getformat(song.get(), &rate, &channels, &encoding) != MPG123_OK) return -1;
  return static_cast<double>(mpg123_length(song.get())) / TAudioEngine::Frequency;
}

TFrames Sounding(const TFrames& frames) {
  TFrames sounding;
  std::copy_if(frames.begin(), frames.end(), std::back_inserter(sounding),
               [](TFrame frame) { return frame != 0; });
  return sounding;
}

// Compares up to the end of the mix, not of the song: a short recording is checked only as far as
// it goes, and frames past the song must be zero. For a song of 3 frames, from 2 and a mix of 7,
// frames 2 to 4 must match and 5 and 6 be silent.
testing::AssertionResult HoldsFrom(const TFrames& mixed, size_t from, const TFrames& song) {
  for (size_t i = 0; from + i < mixed.size(); ++i) {
    TFrame expected = i < song.size() ? song[i] : 0;
    if (mixed[from + i] != expected) {
      return testing::AssertionFailure()
             << "mixed frame " << from + i << " is " << mixed[from + i] << ", expected "
             << (i < song.size() ? "song frame " + std::to_string(i) : "silence after the song")
             << " " << expected;
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult IsSilent(const TFrames& frames) {
  size_t first = FirstSounding(frames);
  if (first == frames.size()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "frame " << first << " of " << frames.size() << " sounds";
}

// Drops zero frames on both sides, so a pause in the middle or a late start makes no difference,
// while a lost, repeated or changed sounding frame does.
testing::AssertionResult SoundsLike(const TFrames& mixed, const TFrames& song) {
  TFrames heard = Sounding(mixed);
  TFrames expected = Sounding(song);
  auto [wrong, unused] =
      std::mismatch(heard.begin(), heard.end(), expected.begin(), expected.end());
  if (heard.size() == expected.size() && wrong == heard.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << heard.size() << " frames sounded, the song has " << expected.size()
         << "; the first difference is at sounding frame " << wrong - heard.begin();
}

testing::AssertionResult StartsFromBeginning(const TFrames& mixed, const TFrames& song) {
  size_t heard = FirstSounding(mixed);
  size_t expected = FirstSounding(song);
  if (heard == mixed.size()) return testing::AssertionFailure() << "nothing sounds";
  // Also keeps the subtraction below from wrapping around. If the song first sounds at its frame 5
  // and the mix at 105, the song began at 100.
  if (heard < expected) {
    return testing::AssertionFailure()
           << "sound at frame " << heard << " before the song can start";
  }
  return HoldsFrom(mixed, heard - expected, song);
}

TPlayerRig& TPlayerRig::Get() {
  static TPlayerRig rig;
  return rig;
}

TPlayerRig::TPlayerRig() {
  // The tests run the real engine on SDL's own output that needs no sound card.
  SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
  Folder = std::make_unique<TWorkingFolder>();
  fs::path songs = Folder->Path() / "mp3";
  fs::create_directory(songs);
  fs::copy_file(FixturePath("noise-a.mp3"), songs / "noise-a.mp3");
  fs::copy_file(FixturePath("noise-b.mp3"), songs / "noise-b.mp3");
  fs::copy_file(FixturePath("noise-a.mp3"), songs / fs::path(u8"Café ♫.mp3"));
  fs::copy_file(FixturePath("noise-a.mp3"), songs / "gone.mp3");
  WriteFile(songs / "text.mp3", "This file holds text, not music.\n");
  fs::create_directory(songs / "folder.mp3");
  MakeSystemEntries(*this, songs);

  SongList = std::make_unique<TSongList>();
  {
    TLogCapture log;
    TMusicPlayer::Init();
    if (!log.Lines().empty()) ADD_FAILURE() << "start-up logged: " << log.Lines().front();
  }
  // Removed only after the list and the player are set up, so its absence meets a player already
  // running.
  fs::remove(songs / "gone.mp3");

  MixRecorder = std::make_unique<TMixRecorder>();
  NoiseAFrames = Decode(FixturePath("noise-a.mp3"));
  NoiseBFrames = Decode(FixturePath("noise-b.mp3"));
}

TPlayerRig::~TPlayerRig() {
  // Runs before the members are destroyed, while the song list and the recorder still exist.
  TMusicPlayer::Reset();
}

// The list keeps ownership of the song. An unknown name reports a failure and gives null.
TSong* TPlayerRig::Song(std::u16string_view name) {
  for (const auto& song : *SongList) {
    if (song->Name == name) return song.get();
  }
  ADD_FAILURE() << "no song named " << ToUtf8(name);
  return nullptr;
}

fs::path TPlayerRig::ShareMount() const {
  return Folder->Path() / "share";
}

bool ReturnsInTime(std::function<void()> command) {
  struct TDone {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Returned = false;
  };
  // Shared with the thread, which is detached and may outlive this call when the command hangs;
  // locals here would be gone by then. What the command captures must last as long too.
  auto done = std::make_shared<TDone>();
  std::thread([done, command = std::move(command)] {
    command();
    std::lock_guard lock(done->Mutex);
    done->Returned = true;
    done->Changed.notify_all();
  }).detach();
  std::unique_lock lock(done->Mutex);
  return done->Changed.wait_for(lock, HangLimit, [&] { return done->Returned; });
}

fs::path PaddedSong(const fs::path& song, size_t padding) {
  std::string tag("ID3\x04\x00\x00", 6);  // version 2.4, no flags; the size follows
  // Writes the size as four bytes of 7 bits, highest first: 300 becomes 0, 0, 2, 44, as 2 * 128 +
  // 44 = 300. Padding must therefore stay below 2^28.
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((padding >> shift) & 0x7F);
  tag.append(padding, '\0');
  std::ifstream in(song, std::ios::binary);
  fs::path padded = song.parent_path() / ("padded-" + song.filename().string());
  std::ofstream(padded, std::ios::binary) << tag << in.rdbuf();
  return padded;
}

void RepeatSong(const fs::path& song, size_t count, const fs::path& to) {
  std::ifstream in(song, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(to, std::ios::binary);
  for (size_t i = 0; i < count; ++i) out << bytes;
  if (!out) ADD_FAILURE() << "cannot write " << to;
}

fs::path FixturePath(const std::string& name) {
  return fs::path(TOLVANE_PLAYER_FIXTURES) / name;
}
