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
  // Guards Sound, Playing and the tap. The audio callback holds it while it
  // takes PCM, so a sound is never taken from after Pause or its free has
  // returned.
  std::mutex Mutex;
  TSongDecoder* Sound = nullptr;
  bool Playing = false;
  TAudioEngine::TMixTap Tap = nullptr;
  void* TapContext = nullptr;
};

TDeck Deck;

// Every mix: the started sound's PCM, and silence where it has none (the sound
// is paused, its bytes have not come, or it has ended). Runs in the audio
// callback, under the audio lock: it never waits on anything but Deck.Mutex,
// which no one holds for longer than a copy.
void MixSound(void*, Uint8* stream, int length) {
  auto bytes = static_cast<size_t>(length);
  std::lock_guard lock(Deck.Mutex);
  size_t taken = 0;
  if (Deck.Playing && Deck.Sound != nullptr) taken = Deck.Sound->Take(stream, bytes);
  // SDL hands the callback a buffer as it was left: what the sound did not fill is silence.
  std::memset(stream + taken, 0, bytes - taken);
  if (Deck.Tap != nullptr) Deck.Tap(Deck.TapContext, stream, bytes);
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
      Pipe = std::make_unique<TPipeOutput>(*path, ChunkFrames * OutputChannels * sizeof(int16_t),
                                           [](uint8_t* stream, size_t bytes) {
                                             MixSound(nullptr, stream, static_cast<int>(bytes));
                                           });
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
  SDL_AudioSpec wanted{};
  wanted.freq = Frequency;
  wanted.format = AUDIO_S16SYS;
  wanted.channels = OutputChannels;
  wanted.samples = ChunkFrames;
  wanted.callback = MixSound;
  // No change allowed, so every mix is in the sounds' format; SDL converts it
  // to the device's.
  Device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
  if (Device == 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
    return false;
  }
  Driver = SDL_GetCurrentAudioDriver();
  OutputDevice = Device;
  SDL_PauseAudioDevice(Device, 0);
  Open = true;
  return true;
}

void TAudioEngine::CloseOutput() {
  TSdlThreadData release;
  std::unique_lock lock(OutputState);
  if (Pipe) {
    Pipe->Close();
    Open = false;
    return;
  }
  if (Device != 0) SDL_CloseAudioDevice(Device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
  Device = 0;
  OutputDevice = 0;
  Open = false;
}

bool TAudioEngine::OutputLost() const {
  if (Pipe) return Pipe->Lost();
  // SDL marks a device stopped when its driver reports it gone or its server
  // connection broken, and then calls its mix no more.
  return Device != 0 && SDL_GetAudioDeviceStatus(Device) == SDL_AUDIO_STOPPED;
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
}

TSound::TSound(std::unique_ptr<TSongDecoder> decoder) : Decoder(std::move(decoder)) {}

TSound::~TSound() {
  if (!Decoder) return;
  {
    std::lock_guard lock(Deck.Mutex);
    if (Deck.Sound == Decoder.get()) {
      Deck.Sound = nullptr;
      Deck.Playing = false;
    }
  }
  Decoder.reset();
}

double TSound::Seconds() const {
  return Decoder->Seconds();
}

void TChannel::Start() {
  std::lock_guard lock(Deck.Mutex);
  Deck.Sound = Cued.Decoder.get();
  Deck.Playing = true;
}

void TChannel::Pause() {
  std::lock_guard lock(Deck.Mutex);
  Deck.Playing = false;
}

void TChannel::Resume() {
  std::lock_guard lock(Deck.Mutex);
  Deck.Playing = true;
}
