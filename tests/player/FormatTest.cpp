// Songs as people have them, made at test time with sox and lame: every kind
// of MPEG audio layer III stream that libmpg123 decodes (MPEG-1, 2 and 2.5 from
// 8 to 48 kHz, mono and stereo, CBR, VBR, ABR and free format, with and without
// a header frame, behind tags and junk, changing format midway, cut short).
// Each is a tone of a known pitch: each change of song is answered, and each
// song is heard at its pitch for its length. Files that hold no MP3 are logged.
#include <gtest/gtest.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PlayerRig.h"

namespace {

namespace fs = std::filesystem;

// A part of a song: a tone at that pitch, in that format, for that long.
struct TTone {
  int Rate;
  int Channels;
  double Hz;
  double Seconds;
};

// One row of the table: a song file made from its tones, and how it sounds.
struct TKind {
  const char* Name;
  std::vector<TTone> Tones;
  // lame's options for each tone's part; the parts are joined end to end.
  std::string Lame;
  // Turns the parts' bytes into the file's.
  std::function<std::string(std::string)> Finish = [](std::string bytes) { return bytes; };
};

// Test names and failures name the row.
void PrintTo(const TKind& kind, std::ostream* out) {
  *out << kind.Name;
}

// What a loud sample is: the tones are made at half of full scale; the
// encoder's lead-in and trailing padding are far quieter.
constexpr int Loud = 4000;

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path PartFile(const fs::path& folder, size_t part) {
  return folder / ("part-" + std::to_string(part) + ".mp3");
}

// The song's bytes: each tone made with sox, encoded with lame at its own rate
// (no resampling by lame) into folder/part-N.mp3, the parts joined.
std::string MakeSong(const TKind& kind, const fs::path& folder) {
  std::string bytes;
  for (const TTone& tone : kind.Tones) {
    fs::path wav = folder / "tone.wav";
    fs::path mp3 = PartFile(folder, static_cast<size_t>(&tone - kind.Tones.data()));
    char rate[16];
    std::snprintf(rate, sizeof rate, "%g", tone.Rate / 1000.0);
    Run("sox -V1 -n -r " + std::to_string(tone.Rate) + " -c " + std::to_string(tone.Channels) +
        " -b 16 '" + wav.string() + "' synth " + std::to_string(tone.Seconds) + " sine " +
        std::to_string(tone.Hz) + " vol 0.5");
    Run("lame --quiet --resample " + std::string(rate) + " " + kind.Lame + " '" + wav.string() +
        "' '" + mp3.string() + "'");
    bytes += ReadBytes(mp3);
  }
  return kind.Finish(std::move(bytes));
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
  if (mpg123_open(song, file.c_str()) != MPG123_OK ||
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

std::string Bytes(size_t count, char byte) {
  return std::string(count, byte);
}

// An APEv2 tag with one item, then an ID3v1 tag: what taggers append.
std::string WithEndTags(std::string bytes) {
  std::string item = std::string("\x05\0\0\0\0\0\0\0", 8) + "Title" + '\0' + "Tones";
  auto le32 = [](uint32_t value) {
    std::string word(4, '\0');
    for (int i = 0; i < 4; ++i) word[i] = static_cast<char>(value >> (8 * i));
    return word;
  };
  bytes += item + "APETAGEX" + le32(2000) + le32(static_cast<uint32_t>(item.size() + 32)) +
           le32(1) + le32(0) + Bytes(8, '\0');
  bytes += "TAG" + std::string("Tones") + Bytes(125 - 5, '\0');
  return bytes;
}

// An ID3v2 tag as large as one with a 3 MB cover picture before the music.
std::string WithLargeTag(std::string bytes) {
  constexpr size_t Size = 3 * 1024 * 1024;
  std::string tag("ID3\x03\x00\x00", 6);
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((Size >> shift) & 0x7F);
  return tag + Bytes(Size, '\0') + bytes;
}

const TTone Voice8k{8000, 1, 440, 1.5};
const TTone Stereo44k{44100, 2, 440, 1.5};

const TKind Kinds[] = {
    {"Mpeg25At8kMono", {Voice8k}, "-b 16"},
    {"Mpeg25At8kStereo", {{8000, 2, 440, 1.5}}, "-b 24"},
    {"Mpeg25At11kMono", {{11025, 1, 523.25, 1.5}}, "-b 16"},
    {"Mpeg25At12kMonoVbr", {{12000, 1, 440, 1.5}}, "-V 6"},
    {"Mpeg2At16kMono", {{16000, 1, 440, 1.5}}, "-b 24"},
    {"Mpeg2At16kMonoVbr", {{16000, 1, 660, 1.5}}, "-V 7"},
    {"Mpeg2At22kMono", {{22050, 1, 440, 1.5}}, "-b 32"},
    {"Mpeg2At24kStereoAbr", {{24000, 2, 440, 1.5}}, "--abr 48"},
    {"Mpeg1At32kStereo", {{32000, 2, 440, 1.5}}, "-b 96"},
    {"Mpeg1At44kJointStereo", {Stereo44k}, "-m j -b 128"},
    {"Mpeg1At44kMonoNoHeaderFrame", {{44100, 1, 440, 1.5}}, "-t -b 64"},
    {"Mpeg1At48kStereoVbr", {{48000, 2, 1000, 1.5}}, "-V 2"},
    {"FreeFormat", {Stereo44k}, "--freeformat -b 320"},
    {"BehindA3MBTag", {Voice8k}, "-b 16", WithLargeTag},
    {"WithApeAndId3v1Tags", {Voice8k}, "-b 16", WithEndTags},
    {"BehindJunk",
     {Stereo44k},
     "-b 128",
     [](std::string bytes) { return std::string(1000, 'j') + bytes; }},
    // No header frames: the first part's would give the song its length.
    {"RateChangeMidway", {{22050, 1, 440, 1.5}, {44100, 2, 660, 1.5}}, "-t -b 64"},
    {"CutMidFrame",
     {Stereo44k},
     "-b 128",
     [](std::string bytes) { return bytes.substr(0, bytes.size() - 200); }},
};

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
  Install(MakeSong(kind, Rig().LongSong().parent_path()));
  std::vector<TNative> parts;
  for (size_t part = 0; part < kind.Tones.size(); ++part) {
    parts.push_back(DecodeNative(PartFile(Rig().LongSong().parent_path(), part)));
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

const TKind NoMusic[] = {{"Empty", {}, ""},
                         {"Zeros", {}, "", [](std::string) { return Bytes(100000, '\0'); }},
                         {"Text", {}, "", [](std::string) {
                            std::string text;
                            while (text.size() < 100000)
                              text += "These are the lyrics, not the song.\n";
                            return text;
                          }}};

INSTANTIATE_TEST_SUITE_P(Files, TNoMusicTest, testing::ValuesIn(NoMusic),
                         [](const testing::TestParamInfo<TKind>& info) { return info.param.Name; });

}  // namespace
