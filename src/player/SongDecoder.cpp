#include "player/SongDecoder.h"

#include <SDL.h>
#include <fcntl.h>
#include <mpg123.h>

#include <algorithm>
#include <cstring>

#include "player/SdlThreadData.h"

namespace {

// The ring holds about 0.46 s of PCM at 44.1 kHz stereo: enough to ride out a
// decoder thread that the machine's load holds back, small enough not to count.
constexpr size_t RingFrames = 20480;
// What Open decodes before the song may start: more than one mix, and as much
// as the pipe output takes at once when a song starts (the pipe, 16 KiB, and
// the chunk that waits for room), so that none of it is silence while the
// decoder thread gets going.
constexpr size_t FirstBytes = 20480;
// What one step puts into the ring at most, in the output's format: a few MPEG
// frames of PCM. Open decodes its first PCM in steps while the ring holds less
// than FirstBytes, so every step fits the ring's free room and the load never
// waits for the audio callback, which takes nothing before the song starts.
constexpr size_t StepBytes = 16384;
static_assert(FirstBytes + StepBytes <= RingFrames * sizeof(int16_t),
              "a step of the first decode fits the ring of a mono output");

mpg123_ssize_t ReadSong(void* reader, void* to, size_t count) {
  return static_cast<TSongReader*>(reader)->Read(to, count);
}

// The build asks libmpg123 for its functions with 64-bit offsets (see the
// project's CMakeLists.txt): with the 32-bit ones, which Windows' off_t would
// pick, a song over 2 GiB would not open, or would open with a wrong length.
static_assert(sizeof(off_t) == sizeof(int64_t), "libmpg123 takes 64-bit offsets");

off_t SeekSong(void* reader, off_t offset, int whence) {
  return static_cast<TSongReader*>(reader)->Seek(offset, whence);
}

// The bytes of an ID3v2 tag at the start of the song, which hold no music: the
// length of a song without a header of its own is reckoned from the rest.
size_t StartTagBytes(TSongReader& reader) {
  uint8_t head[10];
  size_t got = 0;
  for (ssize_t n; got < sizeof head && (n = reader.Read(head + got, sizeof head - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  reader.Seek(0, SEEK_SET);
  if (got < sizeof head || std::memcmp(head, "ID3", 3) != 0) return 0;
  size_t size = 0;
  for (int i = 6; i < 10; ++i) size = size << 7 | (head[i] & 0x7F);
  bool footer = (head[5] & 0x10) != 0;
  return sizeof head + size + (footer ? sizeof head : 0);
}

// SDL's converter from a song's format to the output's, giving out exactly as
// many frames as the song's frames make at the output's rate. SDL keeps the last
// few milliseconds it was given for its resampling filter, and its flush does not
// give them out: so the end is pushed out with silence and cut to its length.
class TConverter {
 public:
  // False from Valid when SDL cannot convert between the formats.
  TConverter(long rate, int channels, TSongDecoder::TFormat output)
      : Stream(SDL_NewAudioStream(AUDIO_S16SYS, static_cast<Uint8>(channels),
                                  static_cast<int>(rate), AUDIO_S16SYS,
                                  static_cast<Uint8>(output.Channels), output.Frequency)),
        Rate(static_cast<uint64_t>(rate)),
        OutputRate(static_cast<uint64_t>(output.Frequency)),
        SongFrameBytes(sizeof(int16_t) * static_cast<size_t>(channels)),
        OutputFrameBytes(sizeof(int16_t) * static_cast<size_t>(output.Channels)) {}

  bool Valid() const { return Stream != nullptr; }

  bool Put(const uint8_t* pcm, size_t bytes) {
    SongFrames += bytes / SongFrameBytes;
    return SDL_AudioStreamPut(Stream.get(), pcm, static_cast<int>(bytes)) == 0;
  }

  // No more of the song's PCM comes: what the converter holds becomes ready.
  bool End() {
    Ended = true;
    // A tenth of a second of silence outlasts the filter's memory at any rate.
    std::vector<uint8_t> silence(Rate / 10 * SongFrameBytes);
    return SDL_AudioStreamPut(Stream.get(), silence.data(), static_cast<int>(silence.size())) ==
               0 &&
           SDL_AudioStreamFlush(Stream.get()) == 0;
  }

  // Up to size bytes of converted PCM, whole frames: 0 when none is ready, -1 on
  // a failure.
  int Get(uint8_t* to, size_t size) {
    if (Ended) {
      uint64_t due = SongFrames * OutputRate / Rate;
      size = std::min<uint64_t>(size, (due - std::min(due, OutputFrames)) * OutputFrameBytes);
      if (size == 0) return 0;
    }
    int got = SDL_AudioStreamGet(Stream.get(), to, static_cast<int>(size));
    if (got > 0) OutputFrames += static_cast<size_t>(got) / OutputFrameBytes;
    return got;
  }

 private:
  struct TFree {
    void operator()(SDL_AudioStream* stream) const { SDL_FreeAudioStream(stream); }
  };
  std::unique_ptr<SDL_AudioStream, TFree> Stream;
  const uint64_t Rate;
  const uint64_t OutputRate;
  const size_t SongFrameBytes;
  const size_t OutputFrameBytes;
  uint64_t SongFrames = 0;    // put in so far
  uint64_t OutputFrames = 0;  // given out so far
  bool Ended = false;
};

}  // namespace

struct TSongDecoder::THandles {
  struct TCloseMpg123 {
    void operator()(mpg123_handle* handle) const {
      mpg123_close(handle);
      mpg123_delete(handle);
    }
  };

  // Follows the song's format: no converter while it is the output's. The step
  // asks for as much of the song's PCM as makes StepBytes in the output's
  // format: 8 kHz mono grows elevenfold on its way to 44.1 kHz stereo.
  bool Configure() {
    long rate;
    int channels;
    int encoding;
    if (mpg123_getformat(Mpg123.get(), &rate, &channels, &encoding) != MPG123_OK) return false;
    Rate = rate;
    size_t songFrameBytes = sizeof(int16_t) * static_cast<size_t>(channels);
    size_t outputFrames = StepBytes / (sizeof(int16_t) * static_cast<size_t>(Output.Channels));
    size_t songFrames =
        outputFrames * static_cast<size_t>(rate) / static_cast<size_t>(Output.Frequency);
    ReadBytes = std::clamp(songFrames * songFrameBytes, songFrameBytes, StepBytes);
    Converter.reset();
    if (rate == Output.Frequency && channels == Output.Channels) return true;
    Converter = std::make_unique<TConverter>(rate, channels, Output);
    return Converter->Valid();
  }

  std::unique_ptr<mpg123_handle, TCloseMpg123> Mpg123;
  std::unique_ptr<TConverter> Converter;
  long Rate = 0;
  // What one step reads from mpg123, in the song's format.
  size_t ReadBytes = StepBytes;
  TFormat Output{0, 0};
};

std::unique_ptr<TSongDecoder> TSongDecoder::Open(std::unique_ptr<TSongReader> reader,
                                                 TFormat output) {
  size_t tag = StartTagBytes(*reader);
  auto handles = std::make_unique<THandles>();
  handles->Output = output;
  int error = MPG123_OK;
  handles->Mpg123.reset(mpg123_new(nullptr, &error));
  mpg123_handle* mpg123 = handles->Mpg123.get();
  if (mpg123 == nullptr) return nullptr;
  // Quiet: a file that holds no music is the caller's to report. No look at the
  // end of the file for its tags: the bytes come in order, through the window.
  // Seekable all the same: without that mpg123 cannot step back over the frame
  // it measured a free-format song's frame size on, and finds no music.
  mpg123_param(mpg123, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_PEEK_END | MPG123_FORCE_SEEKABLE,
               0);
  if (mpg123_replace_reader_handle(mpg123, ReadSong, SeekSong, nullptr) != MPG123_OK) {
    return nullptr;
  }
  // Any rate and either layout, as 16-bit samples; the converter does the rest.
  mpg123_format_none(mpg123);
  const long* rates;
  size_t rateCount;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    mpg123_format(mpg123, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  if (mpg123_open_handle(mpg123, reader.get()) != MPG123_OK) return nullptr;
  mpg123_set_filesize(mpg123, static_cast<off_t>(reader->Size() - std::min(tag, reader->Size())));
  if (!handles->Configure()) return nullptr;

  auto decoder =
      std::make_unique<TSongDecoder>(TKey(), std::move(reader), std::move(handles), output);
  while (decoder->Count < FirstBytes && decoder->DecodeStep()) {
  }
  std::optional<TThread> thread = TThread::Start([decoding = decoder.get()] { decoding->Run(); });
  if (!thread) return nullptr;
  decoder->Thread.emplace(std::move(*thread));
  return decoder;
}

TSongDecoder::TSongDecoder(TKey, std::unique_ptr<TSongReader> reader,
                           std::unique_ptr<THandles> handles, TFormat output)
    : Reader(std::move(reader)),
      Handles(std::move(handles)),
      FrameBytes(sizeof(int16_t) * static_cast<size_t>(output.Channels)),
      Ring(RingFrames * FrameBytes) {
  off_t samples = mpg123_length(Handles->Mpg123.get());
  if (samples >= 0 && Handles->Rate > 0) {
    Length = static_cast<double>(samples) / static_cast<double>(Handles->Rate);
  }
}

TSongDecoder::~TSongDecoder() {
  {
    std::lock_guard lock(Mutex);
    Stopped = true;
    Room.notify_all();
  }
  // A decoder thread that waits for bytes wakes, and its read fails.
  Reader->Drop();
  if (Thread) Thread->Wait();
}

size_t TSongDecoder::Take(uint8_t* to, size_t count) {
  std::lock_guard lock(Mutex);
  size_t done = std::min(count - count % FrameBytes, Count);
  size_t first = std::min(done, Ring.size() - Head);
  std::memcpy(to, Ring.data() + Head, first);
  std::memcpy(to + first, Ring.data(), done - first);
  Head = (Head + done) % Ring.size();
  Count -= done;
  if (WaitingForRoom && Ring.size() - Count >= Ring.size() / 4) Room.notify_one();
  return done;
}

bool TSongDecoder::Put(const uint8_t* bytes, size_t count) {
  std::unique_lock lock(Mutex);
  while (count > 0) {
    WaitingForRoom = true;
    Room.wait(lock,
              [&] { return Stopped || Ring.size() - Count >= std::min(count, Ring.size() / 4); });
    WaitingForRoom = false;
    if (Stopped) return false;
    size_t part = std::min(count, Ring.size() - Count);
    size_t tail = (Head + Count) % Ring.size();
    size_t first = std::min(part, Ring.size() - tail);
    std::memcpy(Ring.data() + tail, bytes, first);
    std::memcpy(Ring.data(), bytes + first, part - first);
    Count += part;
    bytes += part;
    count -= part;
  }
  return true;
}

bool TSongDecoder::DecodeStep() {
  THandles& handles = *Handles;
  uint8_t pcm[StepBytes];
  size_t done = 0;
  int result = mpg123_read(handles.Mpg123.get(), pcm, handles.ReadBytes, &done);
  if (!Convert(pcm, done)) return false;
  if (result == MPG123_NEW_FORMAT) {
    // What the converter still holds is the old format's last PCM: it goes out
    // before the new format's first.
    return Drain() && handles.Configure();
  }
  // MPG123_DONE at the end of the file; an error where its bytes hold no more
  // music or a read failed; either ends the song, with what the converter
  // still holds.
  if (result != MPG123_OK) {
    Drain();
    return false;
  }
  return true;
}

bool TSongDecoder::Convert(const uint8_t* pcm, size_t count) {
  TConverter* converter = Handles->Converter.get();
  if (converter == nullptr) return Put(pcm, count);
  return converter->Put(pcm, count) && PutConverted();
}

bool TSongDecoder::Drain() {
  TConverter* converter = Handles->Converter.get();
  return converter == nullptr || (converter->End() && PutConverted());
}

bool TSongDecoder::PutConverted() {
  uint8_t pcm[StepBytes];
  for (int got; (got = Handles->Converter->Get(pcm, sizeof pcm)) != 0;) {
    if (got < 0 || !Put(pcm, static_cast<size_t>(got))) return false;
  }
  return true;
}

void TSongDecoder::Run() {
  TSdlThreadData release;
  while (DecodeStep()) {
  }
  std::lock_guard lock(Mutex);
  Decoded = true;
}

bool TSongDecoder::Ended() {
  std::lock_guard lock(Mutex);
  return Decoded && Count == 0;
}
