#include "player/AudioEngine.h"

#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// SDL keeps data for each thread that calls it (its error text) and frees that
// only for threads it started itself. The player is called on short-lived
// connection threads, so every call hands the data back before it returns.
struct TThreadDataRelease {
  TThreadDataRelease() = default;
  ~TThreadDataRelease() { SDL_TLSCleanup(); }
  TThreadDataRelease(const TThreadDataRelease&) = delete;
  TThreadDataRelease& operator=(const TThreadDataRelease&) = delete;
};

// An open file, closed with its owner.
class TFile {
 public:
  explicit TFile(int descriptor) : Descriptor(descriptor) {}
  ~TFile() {
    if (Descriptor >= 0) close(Descriptor);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  TFile(TFile&& other) noexcept : Descriptor(std::exchange(other.Descriptor, -1)) {}

  int Get() const { return Descriptor; }

 private:
  int Descriptor;
};

// A song file's bytes in memory, filled from the front. The loader and the
// reader thread share them with the decoder, and the last of them frees them:
// a reader thread that waits on a stalled file keeps them until its read returns.
//
// They are mapped apart from the heap, so that each song's memory goes back to
// the system as soon as the song goes: a heap may keep what it once had.
struct TSongBytes {
  explicit TSongBytes(size_t size)
      : Size(size),
        Mapped(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
        Bytes(Mapped == MAP_FAILED ? nullptr : static_cast<char*>(Mapped)) {
    // Huge pages, where the system has them: filling and freeing a song of
    // 140 MB in 4 KiB pages costs seconds of faults and tens of milliseconds of
    // unmapping; in 2 MiB pages, a few hundredths of that.
    if (Bytes != nullptr) madvise(Mapped, Size, MADV_HUGEPAGE);
  }
  ~TSongBytes() {
    if (Bytes != nullptr) munmap(Mapped, Size);
  }
  TSongBytes(const TSongBytes&) = delete;
  TSongBytes& operator=(const TSongBytes&) = delete;

  const size_t Size;
  void* const Mapped;
  // Null when the system had no memory for them.
  char* const Bytes;
  // Bytes [0, Filled) are in and never change again. Written by one filler at
  // a time (the loader, then the reader thread); read by the decoder.
  std::atomic<size_t> Filled{0};
  // The decoder has let go of them: the reader thread stops at its next read.
  std::atomic<bool> Dropped{false};
};

// Reads on from Filled until the end of the file, a failed read or the drop,
// at most up to the byte limit.
void Fill(int file, TSongBytes& bytes, size_t limit) {
  constexpr size_t Chunk = 256 * 1024;
  size_t filled = bytes.Filled.load(std::memory_order_relaxed);
  while (filled < limit && !bytes.Dropped.load(std::memory_order_relaxed)) {
    ssize_t got = pread(file, bytes.Bytes + filled, std::min(Chunk, limit - filled),
                        static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    filled += static_cast<size_t>(got);
    bytes.Filled.store(filled, std::memory_order_release);
  }
}

// The mixer's view of a song file: its bytes in memory, and while the song
// loads, the file itself for what the loader has not read yet (the tags at its
// end). Once loaded it serves only what is in memory; where that ends, the
// song ends.
struct TSongReader {
  std::shared_ptr<TSongBytes> Bytes;
  // The loader's file until the load ends, then -1.
  int LoadFile = -1;
  size_t Position = 0;

  ~TSongReader() { Bytes->Dropped = true; }

  size_t Read(char* to, size_t count) {
    size_t filled = Bytes->Filled.load(std::memory_order_acquire);
    size_t done = Position < filled ? std::min(count, filled - Position) : 0;
    std::memcpy(to, Bytes->Bytes + Position, done);
    while (LoadFile >= 0 && done < count && Position + done < Bytes->Size) {
      ssize_t got =
          pread(LoadFile, to + done, std::min(count - done, Bytes->Size - Position - done),
                static_cast<off_t>(Position + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    Position += done;
    return done;
  }

  static TSongReader& Of(SDL_RWops* stream) {
    return *static_cast<TSongReader*>(stream->hidden.unknown.data1);
  }
};

Sint64 StreamSize(SDL_RWops* stream) {
  return static_cast<Sint64>(TSongReader::Of(stream).Bytes->Size);
}

Sint64 StreamSeek(SDL_RWops* stream, Sint64 offset, int whence) {
  TSongReader& reader = TSongReader::Of(stream);
  Sint64 base = whence == RW_SEEK_SET   ? 0
                : whence == RW_SEEK_CUR ? static_cast<Sint64>(reader.Position)
                                        : static_cast<Sint64>(reader.Bytes->Size);
  Sint64 position = base + offset;
  if (position < 0) return SDL_SetError("seek before the start");
  reader.Position = std::min(static_cast<size_t>(position), reader.Bytes->Size);
  return static_cast<Sint64>(reader.Position);
}

size_t StreamRead(SDL_RWops* stream, void* to, size_t size, size_t count) {
  if (size == 0) return 0;
  return TSongReader::Of(stream).Read(static_cast<char*>(to), size * count) / size;
}

size_t StreamWrite(SDL_RWops*, const void*, size_t, size_t) {
  return 0;
}

int StreamClose(SDL_RWops* stream) {
  std::unique_ptr<TSongReader> reader(&TSongReader::Of(stream));
  SDL_FreeRW(stream);
  return 0;
}

// The stream over the reader, which it owns from here on; null when SDL has no memory.
SDL_RWops* OpenStream(std::unique_ptr<TSongReader> reader) {
  SDL_RWops* stream = SDL_AllocRW();
  if (stream == nullptr) return nullptr;
  stream->size = StreamSize;
  stream->seek = StreamSeek;
  stream->read = StreamRead;
  stream->write = StreamWrite;
  stream->close = StreamClose;
  stream->type = SDL_RWOPS_UNKNOWN;
  stream->hidden.unknown.data1 = reader.release();
  return stream;
}

// Guards the mixer's process-wide state (its open decoders, its output format)
// against the output's close and open: a load and the free of a sound hold it
// shared, OpenOutput and CloseOutput alone. The calls on a channel need no
// share: the player makes them only while the output is open.
std::shared_mutex MixerState;

// The device of the open output, for the calls that must follow one another
// within one mix; 0 while it is closed. Written under MixerState alone.
std::atomic<SDL_AudioDeviceID> MixerDevice{0};

// SDL_mixer does not tell which device it opened; it is the only output this
// process opens, so it is the one that is not stopped. 0 when none is.
SDL_AudioDeviceID FindMixerDevice() {
  constexpr SDL_AudioDeviceID MostDevices = 16;
  for (SDL_AudioDeviceID id = 1; id <= MostDevices; ++id) {
    if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED) return id;
  }
  return 0;
}

// SDL calls this for each event it posts, on the thread that posts it; the
// event of a lost output comes the moment SDL finds it gone. SDL goes on
// calling the mixer of a lost output in real time, so a song would run on
// unheard until the output closes: pausing the device holds it where it was.
int NoteEvent(void*, SDL_Event* event) {
  if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
      event->adevice.which == MixerDevice.load()) {
    SDL_PauseAudioDevice(event->adevice.which, 1);
  }
  return 0;  // nothing reads SDL's event queue: keep it empty
}

// alsa-lib writes to standard error why an open failed, several lines each
// time. The output is opened again every few seconds for as long as it is
// missing, which may be weeks, so after the first open its reasons go unsaid:
// the system's own line has said that the output failed. The library
// stays loaded, and with it the silence, also while SDL lets go of it.
void SayNothing(const char*, int, const char*, int, const char*, ...) {}

void QuietenAlsa() {
  struct TCloser {
    void operator()(void* library) const { dlclose(library); }
  };
  static std::unique_ptr<void, TCloser> alsa;
  if (alsa) return;
  alsa.reset(dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL));
  if (!alsa) return;
  auto setHandler = reinterpret_cast<int (*)(decltype(&SayNothing))>(
      dlsym(alsa.get(), "snd_lib_error_set_handler"));
  if (setHandler != nullptr) setHandler(SayNothing);
}

// Holds the mixer's output from running between the calls made while it lives.
class TMixLock {
 public:
  TMixLock() : Device(MixerDevice.load()) { SDL_LockAudioDevice(Device); }
  ~TMixLock() { SDL_UnlockAudioDevice(Device); }
  TMixLock(const TMixLock&) = delete;
  TMixLock& operator=(const TMixLock&) = delete;

 private:
  SDL_AudioDeviceID Device;
};

// The reader thread's nice value (on Linux, 0 names the calling thread alone).
constexpr int FillerNice = 10;

// Fills the rest of the bytes on a thread of its own, which ends with the
// file, the drop or a failed read. False when no thread could be started.
bool StartFiller(const TFile& file, const std::shared_ptr<TSongBytes>& bytes) {
  TFile own(fcntl(file.Get(), F_DUPFD_CLOEXEC, 0));
  if (own.Get() < 0) return false;
  try {
    std::thread([own = std::move(own), bytes] {
      // Behind the mixer and the commands for the CPU: it is far ahead of them anyway.
      setpriority(PRIO_PROCESS, 0, FillerNice);
      Fill(own.Get(), *bytes, bytes->Size);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

TAudioEngine::~TAudioEngine() {
  if (Open) CloseOutput();
}

bool TAudioEngine::OpenOutput() {
  TThreadDataRelease release;
  std::unique_lock lock(MixerState);
  if (Opens++ > 0) QuietenAlsa();
  // Without this SDL takes over SIGINT and SIGTERM, and Ctrl+C no longer ends the program.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Events tell the moment the output is lost.
  if (SDL_InitSubSystem(SDL_INIT_EVENTS | SDL_INIT_AUDIO) != 0) return false;
  SDL_SetEventFilter(NoteEvent, nullptr);
  if ((Mix_Init(MIX_INIT_MP3) & MIX_INIT_MP3) == 0 ||
      Mix_OpenAudio(Frequency, AUDIO_S16SYS, OutputChannels, ChunkFrames) != 0) {
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
    return false;
  }
  Mix_AllocateChannels(MixChannels);
  Device = FindMixerDevice();
  MixerDevice = Device;
  // A device that cannot be found cannot be watched either; it still plays.
  Open = true;
  return true;
}

void TAudioEngine::CloseOutput() {
  TThreadDataRelease release;
  std::unique_lock lock(MixerState);
  Mix_CloseAudio();
  Mix_Quit();
  SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
  Device = 0;
  MixerDevice = 0;
  Open = false;
}

bool TAudioEngine::OutputLost() const {
  // SDL marks a device stopped when its driver reports it gone or its server
  // connection broken, and then mixes no more for it.
  return Device != 0 && SDL_GetAudioDeviceStatus(Device) == SDL_AUDIO_STOPPED;
}

std::optional<TSound> TAudioEngine::Load(const std::string& path) const {
  // stat opens nothing, so a FIFO without a writer cannot hold the caller here.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  TFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0 || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // An empty file holds no music, and there is nothing to map for it.
  if (status.st_size == 0) return std::nullopt;
  auto bytes = std::make_shared<TSongBytes>(static_cast<size_t>(status.st_size));
  if (bytes->Bytes == nullptr) return std::nullopt;
  Fill(file.Get(), *bytes, std::min(ReadAhead, bytes->Size));
  if (bytes->Filled < bytes->Size && !StartFiller(file, bytes)) return std::nullopt;

  TThreadDataRelease release;
  std::shared_lock mixer(MixerState);
  if (!Open) return std::nullopt;
  auto reader = std::make_unique<TSongReader>();
  reader->Bytes = bytes;
  reader->LoadFile = file.Get();
  TSongReader* loading = reader.get();
  SDL_RWops* stream = OpenStream(std::move(reader));
  if (stream == nullptr) return std::nullopt;
  Mix_Music* music = Mix_LoadMUS_RW(stream, 1);  // 1: the music owns the stream, also on failure
  if (music == nullptr) return std::nullopt;
  // From here on the decoder reads memory only; the file closes as Load returns.
  loading->LoadFile = -1;
  return TSound(music);
}

void TSound::TFree::operator()(Mix_Music* music) const {
  TThreadDataRelease release;
  std::shared_lock mixer(MixerState);
  Mix_FreeMusic(music);
}

double TSound::Seconds() const {
  TThreadDataRelease release;
  return Mix_MusicDuration(Music.get());
}

void TChannel::Start(double seconds) {
  TThreadDataRelease release;
  // 0: no repeat, the song plays once; 0 ms: no fade. It starts at seconds in
  // one step, so not a mix of its beginning slips out first.
  Mix_FadeInMusicPos(Cued.Music.get(), 0, 0, seconds);
}

void TChannel::StartPaused(double seconds) {
  TThreadDataRelease release;
  TMixLock mix;
  Mix_FadeInMusicPos(Cued.Music.get(), 0, 0, seconds);
  Mix_PauseMusic();
}

void TChannel::Pause() {
  TThreadDataRelease release;
  Mix_PauseMusic();
}

void TChannel::Resume() {
  TThreadDataRelease release;
  Mix_ResumeMusic();
}

double TChannel::Position() const {
  TThreadDataRelease release;
  return std::max(0.0, Mix_GetMusicPosition(Cued.Music.get()));
}
