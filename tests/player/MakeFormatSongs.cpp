// Makes the songs of the format tests (FormatKinds.h) on the build machine,
// where sox and lame are: a Windows test program under Wine cannot run them.
//
//   make-format-songs FOLDER
//
// Each kind's tones are made with sox and encoded with lame at their own rate
// (no resampling by lame) into FOLDER/NAME-part-N.mp3; FOLDER/NAME.mp3 is the
// parts joined and finished. Fails when a tool fails.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "FormatKinds.h"

namespace {

namespace fs = std::filesystem;
using namespace FormatKinds;

bool Run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::cerr << "make-format-songs: failed: " << command << "\n";
  return false;
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool MakeSong(const TKind& kind, const fs::path& folder) {
  std::string bytes;
  fs::path wav = folder / "tone.wav";
  for (size_t part = 0; part < kind.Tones.size(); ++part) {
    const TTone& tone = kind.Tones[part];
    fs::path mp3 = folder / PartFile(kind, part);
    char rate[16];
    std::snprintf(rate, sizeof rate, "%g", tone.Rate / 1000.0);
    if (!Run("sox -V1 -n -r " + std::to_string(tone.Rate) + " -c " + std::to_string(tone.Channels) +
             " -b 16 '" + wav.string() + "' synth " + std::to_string(tone.Seconds) + " sine " +
             std::to_string(tone.Hz) + " vol 0.5") ||
        !Run("lame --quiet --resample " + std::string(rate) + " " + kind.Lame + " '" +
             wav.string() + "' '" + mp3.string() + "'")) {
      return false;
    }
    bytes += ReadBytes(mp3);
  }
  fs::remove(wav);
  std::ofstream(folder / SongFile(kind), std::ios::binary) << kind.Finish(std::move(bytes));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-format-songs FOLDER\n";
    return 2;
  }
  fs::path folder = argv[1];
  fs::create_directories(folder);
  for (const TKind& kind : Kinds) {
    if (!MakeSong(kind, folder)) return 1;
  }
  return 0;
}
