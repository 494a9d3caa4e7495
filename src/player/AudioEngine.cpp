#include "player/AudioEngine.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/Process.h"
#include "player/SdlThreadData.h"
#include "player/SongReader.h"

namespace {

// What the output plays: the started sound, while it plays. Outlives every
// engine, so that a sound keeps its place while the output closes and opens.
struct TDeck {
  // Guards Sound, Playing, Quiet and the tap. Each mix holds it while it takes
  // PCM, so a sound is never taken from after Pause or its free has returned.
  std::mutex Mutex;
  TSongDecoder* Sound = nullptr;
  bool Playing = false;
  // No mix has come since the output last fell quiet or opened; the tap
  // has been told.
  bool Quiet = true;
  TAudioEngine::TMixTap Tap = nullptr;
  void* TapContext = nullptr;
  // The pipe output, once the engine has made one: every change of what
  // plays then goes through it, so that the pipe's reader hears it first.
  // Set once, before anything plays into it.
  std::atomic<TPipeOutput*> Pipe{nullptr};

  // Something sounds: a started sound that has not ended (one whose bytes
  // are late still sounds, as silence, until they come). Under Mutex.
  bool Sounding() const { return Playing && Sound != nullptr && !Sound->Ended(); }
  // Tells the tap that no mix comes until the next. Under Mutex.
  void NoteQuiet() {
    if (!Quiet && Tap != nullptr) Tap(TapContext, nullptr, 0);
    Quiet = true;
  }
  // One mix of bytes into stream: the started sound's PCM, and silence where
  // it has none. Under Mutex.
  void Mix(uint8_t* stream, size_t bytes) {
    size_t taken = 0;
    if (Playing && Sound != nullptr) taken = Sound->Take(stream, bytes);
    // A mix buffer comes as it was left: what the sound did not fill is silence.
    std::memset(stream + taken, 0, bytes - taken);
    Quiet = false;
    if (Tap != nullptr) Tap(TapContext, stream, bytes);
  }
};

TDeck Deck;

// Applies change, which alters the deck under its lock and says whether it
// did, through the pipe where there is one (see TPipeOutput::Change).
template <typename TChange>
void ChangeDeck(TPipeOutput::TUnheard unheard, TChange change) {
  auto apply = [&change] {
    std::lock_guard lock(Deck.Mutex);
    return change();
  };
  if (TPipeOutput* pipe = Deck.Pipe.load()) {
    pipe->Change(unheard, apply);
  } else {
    apply();
  }
}

// Every mix of SDL's output, in its audio callback, under the audio lock: it
// never waits on anything but Deck.Mutex, which no one holds for longer than
// a copy. While nothing sounds the output keeper pauses the device, and SDL
// calls this no more.
void MixSound(void*, Uint8* stream, int length) {
  std::lock_guard lock(Deck.Mutex);
  Deck.Mix(stream, static_cast<size_t>(length));
}

// Every mix of the pipe, on its writer thread: none while nothing sounds.
bool MixIntoPipe(uint8_t* stream, size_t length) {
  std::lock_guard lock(Deck.Mutex);
  if (!Deck.Sounding()) {
    Deck.NoteQuiet();
    return false;
  }
  Deck.Mix(stream, length);
  return true;
}

// The reader window of songs loaded from now on; 0: the reader's default.
std::atomic<size_t> ReadWindow{0};

// Guards the engine's output state (Open, Device) across the output's close
// and open, which start-up, the output keeper and the exit call in turn. The
// sounds and the calls on a channel do not touch the output (see TDeck).
std::mutex OutputState;

// The device of the open output, for the event filter; 0 while it is closed.
// Written under OutputState alone.
std::atomic<SDL_AudioDeviceID> OutputDevice{0};

// SDL calls this for each event it posts, on the thread that posts it; the
// event of a lost output comes the moment SDL finds it gone. SDL goes on
// calling the mix of a lost output in real time, so a song would run on
// unheard until the output closes: pausing the device holds it where it was.
int NoteEvent(void*, SDL_Event* event) {
  if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
      event->adevice.which == OutputDevice.load()) {
    SDL_PauseAudioDevice(event->adevice.which, 1);
  }
  return 0;  // nothing reads SDL's event queue: keep it empty
}

}  // namespace

TAudioEngine::~TAudioEngine() {
  if (Open) CloseOutput();
}

bool TAudioEngine::OpenOutput() {
  TSdlThreadData release;
  std::unique_lock lock(OutputState);
  if (!PipeLookedFor) {
    PipeLookedFor = true;
    if (std::optional<std::string> path = TPipeOutput::PathFromEnvironment()) {
      constexpr size_t FrameBytes = OutputChannels * sizeof(int16_t);
      Pipe =
          std::make_unique<TPipeOutput>(*path, ChunkFrames * FrameBytes, FrameBytes, MixIntoPipe);
      Deck.Pipe = Pipe.get();
    }
  }
  if (Pipe) {
    Open = Pipe->Open();
    return Open;
  }
  if (Opens++ > 0) TProcess::QuietenSoundLibraries();
  // SDL's hints have no lock: they are set here, while none of SDL's audio
  // threads runs. Without this one SDL takes over SIGINT and SIGTERM, and
  // Ctrl+C no longer ends the program.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Above SDL_AUDIODRIVER too: where it names several drivers, the one that opened.
  if (!Driver.empty())
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, Driver.c_str(), SDL_HINT_OVERRIDE);
  // Events tell the moment the output is lost.
  if (SDL_InitSubSystem(SDL_INIT_EVENTS | SDL_INIT_AUDIO) != 0) return false;
  SDL_SetEventFilter(NoteEvent, nullptr);
  if (!OpenDevice()) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
    return false;
  }
  Driver = SDL_GetCurrentAudioDriver();
  Open = true;
  return true;
}

bool TAudioEngine::OpenDevice() {
  SDL_AudioSpec wanted{};
  wanted.freq = Frequency;
  wanted.format = AUDIO_S16SYS;
  wanted.channels = OutputChannels;
  wanted.samples = ChunkFrames;
  wanted.callback = MixSound;
  // No change allowed, so every mix is in the sounds' format; SDL converts it
  // to the device's. The device opens paused: it runs once something sounds.
  Device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
  OutputDevice = Device;
  if (Device == 0) return false;
  std::lock_guard deck(Deck.Mutex);
  Deck.NoteQuiet();
  return true;
}

void TAudioEngine::CloseOutput() {
  TSdlThreadData release;
  std::unique_lock lock(OutputState);
  Open = false;
  RouseFailed = false;
  SDL_AudioDeviceID device = Device;
  Device = 0;
  OutputDevice = 0;
  // The closes join the pipe's writer and SDL's audio thread: not under the
  // lock. Only this thread opens and closes the output, and Pipe, made once,
  // stays.
  lock.unlock();
  if (Pipe) {
    Pipe->Close();
    return;
  }
  if (device != 0) SDL_CloseAudioDevice(device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
}

bool TAudioEngine::OutputLost() const {
  if (Pipe) return Pipe->Lost();
  // SDL marks a device stopped when its driver reports it gone or its server
  // connection broken, and then calls its mix no more; a paused device too.
  return RouseFailed || (Device != 0 && SDL_GetAudioDeviceStatus(Device) == SDL_AUDIO_STOPPED);
}

bool TAudioEngine::Sounding() {
  std::lock_guard lock(Deck.Mutex);
  return Deck.Sounding();
}

void TAudioEngine::Quieten() {
  TSdlThreadData release;
  std::lock_guard lock(OutputState);
  // The pipe's writer falls quiet on its own, at its next mix.
  if (Pipe || Device == 0) return;
  // Once this returns SDL calls the mix no more, and plays silence meanwhile.
  SDL_PauseAudioDevice(Device, 1);
  std::lock_guard deck(Deck.Mutex);
  Deck.NoteQuiet();
}

void TAudioEngine::Rest() {
  TSdlThreadData release;
  std::unique_lock lock(OutputState);
  if (Pipe || Device == 0) return;
  // A paused device still plays silence, and its thread wakes for each
  // buffer: closed, it costs nothing, and a sound server may suspend its sink.
  // SDL's audio stays started, with its driver, so the device opens again fast.
  SDL_AudioDeviceID device = Device;
  Device = 0;
  OutputDevice = 0;
  lock.unlock();  // the close joins SDL's audio thread
  SDL_CloseAudioDevice(device);
}

bool TAudioEngine::Rouse() {
  TSdlThreadData release;
  std::lock_guard lock(OutputState);
  if (Pipe || !Open) return true;
  if (Device == 0 && !OpenDevice()) {
    RouseFailed = true;
    return false;
  }
  SDL_PauseAudioDevice(Device, 0);
  return true;
}

std::optional<TSound> TAudioEngine::Load(const std::filesystem::path& path) const {
  TSdlThreadData release;
  std::unique_ptr<TSongReader> reader = TSongReader::Open(path, ReadWindow.load());
  if (!reader || !reader->ReadStart(ReadAhead) || !reader->StartThread()) return std::nullopt;
  std::unique_ptr<TSongDecoder> decoder =
      TSongDecoder::Open(std::move(reader), {Frequency, OutputChannels});
  if (!decoder) return std::nullopt;
  return TSound(std::move(decoder));
}

void TAudioEngine::SetReadWindow(size_t bytes) {
  ReadWindow = bytes;
}

void TAudioEngine::SetMixTap(TMixTap tap, void* context) {
  std::lock_guard lock(Deck.Mutex);
  Deck.Tap = tap;
  Deck.TapContext = context;
  if (Deck.Quiet && tap != nullptr) tap(context, nullptr, 0);
}

TSound::TSound(std::unique_ptr<TSongDecoder> decoder) : Decoder(std::move(decoder)) {}

TSound::~TSound() {
  if (!Decoder) return;
  ChangeDeck(TPipeOutput::TUnheard::Drop, [this] {
    if (Deck.Sound != Decoder.get()) return false;
    Deck.Sound = nullptr;
    Deck.Playing = false;
    return true;
  });
  Decoder.reset();
}

double TSound::Seconds() const {
  return Decoder->Seconds();
}

void TChannel::Start() {
  ChangeDeck(TPipeOutput::TUnheard::Drop, [this] {
    Deck.Sound = Cued.Decoder.get();
    Deck.Playing = true;
    return true;
  });
}

void TChannel::Pause() {
  ChangeDeck(TPipeOutput::TUnheard::Hold, [] {
    bool was = Deck.Playing;
    Deck.Playing = false;
    return was;
  });
}

void TChannel::Resume() {
  ChangeDeck(TPipeOutput::TUnheard::Keep, [] {
    Deck.Playing = true;
    return true;
  });
}
