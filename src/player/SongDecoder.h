// One song decoded from its reader's bytes by libmpg123, on a thread of its
// own, into a small ring of PCM in the output's format, which the audio
// callback takes from without ever waiting.
//
// Where the song's bytes have not come yet (a share that stalls for longer
// than the reader's window lasts), the decoder thread waits for them and the
// ring runs dry: the output plays silence meanwhile, and the song goes on from
// the same point once the bytes come. Only the end of the file, a failed read
// or bytes that hold no more music end the song.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Thread.h"
#include "player/SongReader.h"

class TSongDecoder {
  // Only Open makes decoders; the key keeps the constructor to it.
  class TKey {
    friend class TSongDecoder;
    TKey() = default;
  };

 public:
  // The PCM format: 16-bit signed samples in the machine's order, interleaved.
  struct TFormat {
    int Frequency;
    int Channels;
  };

  // Opens the music in the reader's bytes, decodes its first PCM, and starts
  // the decoder thread, so that the song sounds from the next mix on. None when
  // the bytes hold no MP3 music, or no thread could start. Waits for the bytes
  // it needs, as the file system does.
  static std::unique_ptr<TSongDecoder> Open(std::unique_ptr<TSongReader> reader, TFormat output);

  struct THandles;
  TSongDecoder(TKey, std::unique_ptr<TSongReader> reader, std::unique_ptr<THandles> handles,
               TFormat output);
  // Stops the decoder thread and waits for it (it never waits on the file
  // itself), then drops the reader.
  ~TSongDecoder();
  TSongDecoder(const TSongDecoder&) = delete;
  TSongDecoder& operator=(const TSongDecoder&) = delete;

  // The length of the song in seconds, as the decoder reckons it from the
  // song's header or, without one, from its size: negative when unknown.
  double Seconds() const { return Length; }

  // Copies up to count bytes of PCM, whole frames only, and returns how many it
  // copied: fewer while the song's bytes have not come, none after its end.
  // Never waits; the audio callback calls it.
  size_t Take(uint8_t* to, size_t count);
  // The song has ended and all its PCM has been taken: Take gives no more.
  // Never waits.
  bool Ended();

 private:
  // Decodes one step into the ring; false once the song has ended.
  bool DecodeStep();
  // Puts PCM in the song's format into the ring, through the converter where
  // there is one; false once stopped or when the converter fails.
  bool Convert(const uint8_t* pcm, size_t count);
  // Puts what the converter still holds into the ring.
  bool Drain();
  bool PutConverted();
  // Puts PCM into the ring, waiting for room; false once stopped.
  bool Put(const uint8_t* bytes, size_t count);
  void Run();

  std::unique_ptr<TSongReader> Reader;
  // mpg123's handle and the format converter; the decoder thread's alone once
  // it runs, Open's before.
  std::unique_ptr<THandles> Handles;
  const size_t FrameBytes;
  double Length = -1;

  // Guards the ring and the flags below.
  std::mutex Mutex;
  // The decoder thread waits on it for room in the ring.
  std::condition_variable Room;
  std::vector<uint8_t> Ring;
  size_t Head = 0;   // where the next PCM is taken from
  size_t Count = 0;  // the bytes of PCM in the ring
  bool WaitingForRoom = false;
  bool Stopped = false;
  bool Decoded = false;  // the decoder thread has put the song's last PCM

  std::optional<TThread> Thread;
};
