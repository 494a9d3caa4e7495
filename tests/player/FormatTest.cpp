// Songs as people have them, of every kind in FormatKinds.h, made with sox and
// lame by tests/player/make-format-songs before the tests, on Linux and for the
// tests under Wine alike. Each is a tone of a known pitch: each change of song
// is answered, and each song is heard at its pitch for its length. Files that
// hold no MP3 are logged.
#include <gtest/gtest.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FormatKinds.h"
#include "PlayerRig.h"

namespace FormatKinds {

// Test names and failures name the row.
void PrintTo(const TKind& kind, std::ostream* out) {
  *out << kind.Name;
}

}  // namespace FormatKinds

namespace {

namespace fs = std::filesystem;
using namespace FormatKinds;

// What a loud sample is: the tones are made at half of full scale; the
// encoder's lead-in and trailing padding are far quieter.
constexpr int Loud = 4000;

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder that tests/player/make-format-songs made before the tests.
fs::path MadeFile(const std::string& name) {
  return fs::path(TOLVANE_FORMAT_SONGS) / name;
}

// A file decoded whole in its own format by libmpg123, with no conversion.
struct TNative {
  long Rate = 0;
  int Channels = 0;
  size_t Frames = 0;
  size_t FirstLoud = 0;  // the first frame whose first channel is loud
};

TNative DecodeNative(const fs::path& file) {
  TNative native;
  mpg123_handle* song = mpg123_new(nullptr, nullptr);
  int encoding = 0;
  mpg123_param(song, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // libmpg123 takes the name as UTF-8 on Windows too.
  std::u8string name = file.u8string();
  if (mpg123_open(song, reinterpret_cast<const char*>(name.c_str())) != MPG123_OK ||
      mpg123_getformat(song, &native.Rate, &native.Channels, &encoding) != MPG123_OK) {
    mpg123_delete(song);
    return native;
  }
  bool loud = false;
  int16_t pcm[8192];
  size_t done = 0;
  for (int result = MPG123_OK; result == MPG123_OK;) {
    result = mpg123_read(song, pcm, sizeof pcm, &done);
    size_t frames = done / sizeof(int16_t) / static_cast<size_t>(native.Channels);
    for (size_t i = 0; i < frames && !loud; ++i) {
      loud = std::abs(pcm[i * static_cast<size_t>(native.Channels)]) >= Loud;
      if (!loud) ++native.FirstLoud;
    }
    native.Frames += frames;
  }
  mpg123_delete(song);
  return native;
}

// Where the tones sound in the mix: from the first loud frame to the last.
struct TSpan {
  size_t First = 0;
  size_t End = 0;
};

int16_t Left(TFrame frame) {
  return static_cast<int16_t>(frame & 0xFFFF);
}

TSpan LoudSpan(const TFrames& mixed) {
  auto loud = [](TFrame frame) { return std::abs(Left(frame)) >= Loud; };
  auto first = std::find_if(mixed.begin(), mixed.end(), loud);
  auto last = std::find_if(mixed.rbegin(), mixed.rend(), loud);
  if (first == mixed.end()) return {};
  return {static_cast<size_t>(first - mixed.begin()), static_cast<size_t>(mixed.rend() - last)};
}

// Where each tone begins: a loud frame after a quiet stretch longer than any
// within a tone (the encoder's padding and lead-in lie between two tones).
std::vector<size_t> Onsets(const TFrames& mixed) {
  constexpr size_t QuietBetweenTones = 200;
  std::vector<size_t> onsets;
  size_t quiet = QuietBetweenTones;
  for (size_t i = 0; i < mixed.size(); ++i) {
    if (std::abs(Left(mixed[i])) < Loud) {
      ++quiet;
      continue;
    }
    if (quiet >= QuietBetweenTones) onsets.push_back(i);
    quiet = 0;
  }
  return onsets;
}

// The pitch of the mix in frames [from, to), by its rising zero crossings.
double PitchOf(const TFrames& mixed, size_t from, size_t to) {
  size_t first = 0;
  size_t last = 0;
  size_t crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (Left(mixed[i - 1]) < 0 && Left(mixed[i]) >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * TAudioEngine::Frequency /
         static_cast<double>(last - first);
}

class TFormatTest : public TPlayerTest, public testing::WithParamInterface<TKind> {
 protected:
  void TearDown() override {
    TMusicPlayer::Reset();
    fs::remove(Rig().LongSong());
  }

  // Makes the song the one that the catalogue's song long links to.
  void Install(const std::string& bytes) {
    fs::path made = Rig().LongSong().string() + ".new";
    std::ofstream(made, std::ios::binary) << bytes;
    fs::rename(made, Rig().LongSong());
  }
};

TEST_P(TFormatTest, IsHeardAtItsPitchForItsLength) {
  const TKind& kind = GetParam();
  std::string bytes = ReadBytes(MadeFile(SongFile(kind)));
  ASSERT_FALSE(bytes.empty()) << "make-format-songs made no " << SongFile(kind);
  Install(bytes);
  std::vector<TNative> parts;
  for (size_t part = 0; part < kind.Tones.size(); ++part) {
    parts.push_back(DecodeNative(MadeFile(PartFile(kind, part))));
    ASSERT_EQ(parts.back().Rate, kind.Tones[part].Rate);
    ASSERT_EQ(parts.back().Channels, kind.Tones[part].Channels);
  }

  TLogCapture log;
  size_t start = Mix().Mark();
  ASSERT_TRUE(ReturnsInTime([] {
    TMusicPlayer::SetSong(TPlayerRig::Song(u"long"));
    TMusicPlayer::Play();
  })) << "the change of song was not answered";
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  double seconds = 0;
  for (const TTone& tone : kind.Tones) seconds += tone.Seconds;
  size_t end = Mix().WaitForSilence(start, FramesIn(500));
  TFrames mixed = Mix().WaitFrom(start, end - start);

  TSpan span = LoudSpan(mixed);
  double heard = static_cast<double>(span.End - span.First) / TAudioEngine::Frequency;
  // A cut file loses its last frame; the others lose nothing.
  EXPECT_NEAR(heard, seconds, 0.05) << "heard for " << heard << " s";

  // Each part starts where its predecessors' PCM ends, all of it heard: a
  // format change loses no samples.
  std::vector<size_t> onsets = Onsets(mixed);
  ASSERT_EQ(onsets.size(), kind.Tones.size());
  double partStart = static_cast<double>(onsets[0]);
  for (size_t part = 0; part < kind.Tones.size(); ++part) {
    double scale = TAudioEngine::Frequency / static_cast<double>(parts[part].Rate);
    double firstLoud = static_cast<double>(parts[part].FirstLoud) * scale;
    if (part == 0) partStart -= firstLoud;
    EXPECT_NEAR(static_cast<double>(onsets[part]), partStart + firstLoud, 8)
        << "part " << part << " begins off its place";
    // The middle of the tone, clear of the encoder's edges.
    const TTone& tone = kind.Tones[part];
    auto length = static_cast<size_t>(tone.Seconds * TAudioEngine::Frequency);
    double pitch = PitchOf(mixed, onsets[part] + length / 4, onsets[part] + length * 3 / 4);
    EXPECT_NEAR(pitch, tone.Hz, tone.Hz * 0.005) << "heard at " << pitch << " Hz";
    partStart += static_cast<double>(parts[part].Frames) * scale;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TFormatTest, testing::ValuesIn(Kinds),
                         [](const testing::TestParamInfo<TKind>& info) { return info.param.Name; });

// Files named .mp3 that hold no music: the change is answered, the load line
// logged, and nothing sounds.
class TNoMusicTest : public TFormatTest {};

TEST_P(TNoMusicTest, LogsTheLoadLine) {
  Install(GetParam().Finish(""));
  TLogCapture log;
  size_t start = Mix().Mark();
  ASSERT_TRUE(ReturnsInTime([] {
    TMusicPlayer::SetSong(TPlayerRig::Song(u"long"));
    TMusicPlayer::Play();
  }));
  EXPECT_TRUE(log.Contains("<<ERROR>> Sound.Load( 'mp3\\long.mp3' ) Failed!"));
  EXPECT_LT(TMusicPlayer::Status().SoundSeconds, 0);
  EXPECT_TRUE(IsSilent(Mix().WaitFrom(start, FramesIn(200))));
}

INSTANTIATE_TEST_SUITE_P(Files, TNoMusicTest, testing::ValuesIn(NoMusic),
                         [](const testing::TestParamInfo<TKind>& info) { return info.param.Name; });

}  // namespace
