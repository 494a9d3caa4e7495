// The kinds of MP3 file that the format tests play: every kind of MPEG audio
// layer III stream that libmpg123 decodes (MPEG-1, 2 and 2.5 from 8 to 48 kHz,
// mono and stereo, CBR, VBR, ABR and free format, with and without a header
// frame, behind tags and junk, changing format midway, cut short), each a tone
// of a known pitch, and files named .mp3 that hold no music. One table for the
// generator that makes the files on the build machine (MakeFormatSongs.cpp) and
// for the tests that play them (FormatTest.cpp), on Linux and under Wine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace FormatKinds {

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

// Where the generator puts a kind's files within its folder: the song, and
// each tone's part as lame made it, which the tests decode on their own.
inline std::string SongFile(const TKind& kind) {
  return std::string(kind.Name) + ".mp3";
}

inline std::string PartFile(const TKind& kind, size_t part) {
  return std::string(kind.Name) + "-part-" + std::to_string(part) + ".mp3";
}

inline std::string Bytes(size_t count, char byte) {
  return std::string(count, byte);
}

// An APEv2 tag with one item, then an ID3v1 tag: what taggers append.
inline std::string WithEndTags(std::string bytes) {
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
inline std::string WithLargeTag(std::string bytes) {
  constexpr size_t Size = 3 * 1024 * 1024;
  std::string tag("ID3\x03\x00\x00", 6);
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((Size >> shift) & 0x7F);
  return tag + Bytes(Size, '\0') + bytes;
}

inline const TTone Voice8k{8000, 1, 440, 1.5};
inline const TTone Stereo44k{44100, 2, 440, 1.5};

inline const TKind Kinds[] = {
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

// Files named .mp3 that hold no music: made by Finish from no bytes.
inline const TKind NoMusic[] = {{"Empty", {}, ""},
                                {"Zeros", {}, "", [](std::string) { return Bytes(100000, '\0'); }},
                                {"Text", {}, "", [](std::string) {
                                   std::string text;
                                   while (text.size() < 100000)
                                     text += "These are the lyrics, not the song.\n";
                                   return text;
                                 }}};

}  // namespace FormatKinds
