// The player on the real engine: what the final mix holds after each command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "PlayerRig.h"
#include "Wait.h"

namespace {

int32_t State() {
  return TMusicPlayer::Status().PlayState;
}

using TPlaybackTest = TPlayerTest;

TEST_F(TPlaybackTest, PlayAndPauseBeforeAnySongDoNothing) {
  TLogCapture log;
  TMusicPlayer::Play();
  EXPECT_EQ(State(), TMusicPlayer::Cued);
  TMusicPlayer::Pause();
  EXPECT_EQ(State(), TMusicPlayer::Cued);
  EXPECT_EQ(TMusicPlayer::CurrentSong(), nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TPlaybackTest, ACuedSongIsSilentAndPlayStartsItFromItsFirstSample) {
  TSong* song = Rig().Song(u"noise-a");
  TMusicPlayer::SetSong(song);
  EXPECT_EQ(TMusicPlayer::CurrentSong(), song);
  EXPECT_EQ(State(), TMusicPlayer::Cued);
  EXPECT_TRUE(IsSilent(Mix().WaitFrom(Mix().Mark(), FramesIn(150))));

  size_t start = Mix().Mark();
  TMusicPlayer::Play();
  EXPECT_EQ(State(), TMusicPlayer::Playing);
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, FramesIn(300)), Rig().NoiseA()));
}

TEST_F(TPlaybackTest, PauseSilencesAndPlayContinuesWhereItStopped) {
  TMusicPlayer::SetSong(Rig().Song(u"noise-a"));
  size_t start = Mix().Mark();
  TMusicPlayer::Play();
  Mix().WaitFrom(start, FramesIn(150));
  TMusicPlayer::Play();  // already playing: the song goes on undisturbed
  EXPECT_EQ(State(), TMusicPlayer::Playing);
  Mix().WaitFrom(start, FramesIn(250));

  TMusicPlayer::Pause();
  EXPECT_EQ(State(), TMusicPlayer::Paused);
  size_t paused = Mix().Mark();
  TMusicPlayer::Pause();
  EXPECT_EQ(State(), TMusicPlayer::Paused);
  EXPECT_TRUE(IsSilent(Mix().WaitFrom(paused, FramesIn(150))));

  TMusicPlayer::Play();
  EXPECT_EQ(State(), TMusicPlayer::Playing);
  TFrames mixed = Mix().WaitFrom(start, Rig().NoiseA().size() + FramesIn(300));
  EXPECT_TRUE(SoundsLike(mixed, Rig().NoiseA()));
}

TEST_F(TPlaybackTest, ASongPlaysOnceAndItsEndLeavesTheStatePlaying) {
  TMusicPlayer::SetSong(Rig().Song(u"noise-b"));
  size_t start = Mix().Mark();
  TMusicPlayer::Play();
  TFrames mixed = Mix().WaitFrom(start, Rig().NoiseB().size() + FramesIn(400));
  EXPECT_TRUE(StartsFromBeginning(mixed, Rig().NoiseB()));  // and silence after its end
  EXPECT_EQ(State(), TMusicPlayer::Playing);

  // Only the state toggles now; nothing sounds until a song is set again.
  TMusicPlayer::Play();
  EXPECT_EQ(State(), TMusicPlayer::Playing);
  size_t ended = Mix().Mark();
  TMusicPlayer::Pause();
  EXPECT_EQ(State(), TMusicPlayer::Paused);
  TMusicPlayer::Play();
  EXPECT_EQ(State(), TMusicPlayer::Playing);
  EXPECT_TRUE(IsSilent(Mix().WaitFrom(ended, FramesIn(150))));
}

// A change of song from each state: the previous song falls silent as soon as
// SetSong returns, the new one waits cued, and Play starts it from its beginning.
struct TChange {
  const char* Name;
  std::u16string_view First;
  bool PauseFirst;
  std::u16string_view Second;
};

void PrintTo(const TChange& change, std::ostream* out) {
  *out << change.Name;
}

class TSongChangeTest : public TPlayerTest, public testing::WithParamInterface<TChange> {};

TEST_P(TSongChangeTest, SilencesThePreviousSongAndCuesTheNextFromItsBeginning) {
  const TChange& change = GetParam();
  TMusicPlayer::SetSong(Rig().Song(change.First));
  size_t first = Mix().Mark();
  TMusicPlayer::Play();
  Mix().WaitFrom(first, FramesIn(150));
  if (change.PauseFirst) TMusicPlayer::Pause();

  TSong* next = Rig().Song(change.Second);
  TMusicPlayer::SetSong(next);
  size_t changed = Mix().Mark();
  EXPECT_EQ(TMusicPlayer::CurrentSong(), next);
  EXPECT_EQ(State(), TMusicPlayer::Cued);
  EXPECT_TRUE(IsSilent(Mix().WaitFrom(changed, FramesIn(100))));

  TMusicPlayer::Play();
  const TFrames& song = change.Second == u"noise-a" ? Rig().NoiseA() : Rig().NoiseB();
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(changed, FramesIn(400)), song));
}

// Nothing runs while nothing sounds: before the first song, after a pause and
// at a song's end the output makes no mix, falls quiet and then rests, and the
// next command sounds at once, from a resting output too.
struct TIdleCase {
  const char* Name;
  // Brings the player to where nothing sounds.
  std::function<void(TMixRecorder&)> Reach;
  // The next command, and what it sounds like from the mark on.
  std::function<testing::AssertionResult(TMixRecorder&)> Next;
};

// The output rests RestDelay after it fell quiet.
bool AwaitResting() {
  return WaitUntil([] { return TMusicPlayer::Status().OutputResting; }, SoundLimit);
}

TEST_F(TPlaybackTest, NothingIsMixedWhileNothingSoundsAndTheNextCommandSounds) {
  TPlayerRig& rig = Rig();
  auto playFromStart = [&rig](TMixRecorder& mix) {
    size_t start = mix.Mark();
    TMusicPlayer::SetSong(rig.Song(u"noise-a"));
    TMusicPlayer::Play();
    return StartsFromBeginning(mix.WaitFrom(start, FramesIn(300)), rig.NoiseA());
  };
  const TIdleCase cases[] = {
      // First, while the process is fresh: CTest runs each test in one of its own.
      {"before the first song", [](TMixRecorder&) {}, playFromStart},
      {"paused",
       [&rig](TMixRecorder& mix) {
         TMusicPlayer::SetSong(rig.Song(u"noise-a"));
         size_t start = mix.Mark();
         TMusicPlayer::Play();
         mix.WaitFrom(start, FramesIn(150));
         TMusicPlayer::Pause();
       },
       [&rig](TMixRecorder& mix) {
         size_t start = mix.Mark();
         TMusicPlayer::Play();
         TFrames heard = Sounding(mix.WaitFrom(start, FramesIn(300)));
         // It goes on: none of its beginning again.
         heard.resize(std::min<size_t>(heard.size(), 64));
         if (heard.size() < 64) return testing::AssertionFailure() << "it did not sound again";
         if (std::equal(heard.begin(), heard.end(), rig.NoiseA().begin())) {
           return testing::AssertionFailure() << "it started again";
         }
         return testing::AssertionSuccess();
       }},
      {"at a song's end",
       [&rig](TMixRecorder& mix) {
         TMusicPlayer::SetSong(rig.Song(u"noise-b"));
         size_t start = mix.Mark();
         TMusicPlayer::Play();
         mix.WaitForSilence(start, FramesIn(50));
       },
       playFromStart},
  };
  for (const auto& idle : cases) {
    SCOPED_TRACE(idle.Name);
    TLogCapture log;
    idle.Reach(Mix());
    ASSERT_TRUE(Mix().WaitForQuiet()) << "the output did not fall quiet";
    size_t mixes = Mix().Mixes();
    // The output rests a while after it fell quiet: no mix came meanwhile.
    ASSERT_TRUE(AwaitResting());
    EXPECT_EQ(Mix().Mixes(), mixes) << "mixed while nothing sounds";
    EXPECT_TRUE(idle.Next(Mix()));
    EXPECT_FALSE(TMusicPlayer::Status().OutputResting);
    // A rest is no loss: the output came back without one.
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    TMusicPlayer::Reset();
  }
}

INSTANTIATE_TEST_SUITE_P(FromEachState, TSongChangeTest,
                         testing::Values(TChange{"OtherWhilePlaying", u"noise-a", false,
                                                 u"noise-b"},
                                         TChange{"OtherWhilePaused", u"noise-a", true, u"noise-b"},
                                         TChange{"SameWhilePlaying", u"noise-a", false, u"noise-a"},
                                         TChange{"SameWhilePaused", u"noise-b", true, u"noise-b"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
