#include "web/RequestHandler.h"

#include <memory>

#include "http/Session.h"
#include "player/Playback.h"

namespace {

// A song_id that names no song (absent, not a number, 0, past the last) has
// nothing to set, play or name, so the command is skipped without a word.
void ChangeSong(TSession& session) {
  TSong* song = TMusicPlayer::GetSongFromID(StrToInt(session.GetPost(u"song_id")));
  if (song == nullptr) return;
  TMusicPlayer::SetSong(song);
  TMusicPlayer::Play();
  session.Log(u"NewSong( '" + song->Name + u"' )", TModule::LogInfo);
}

void RunCommand(TSession& session) {
  TText command = LowerCase(session.GetPost(u"form_name"));
  if (command == u"play") {
    session.Log(u"Play()", TModule::LogInfo);
    TMusicPlayer::Play();
  } else if (command == u"pause") {
    session.Log(u"Pause()", TModule::LogInfo);
    TMusicPlayer::Pause();
  } else if (command == u"changesong") {
    ChangeSong(session);
  }
}

}  // namespace

int32_t HandleRequest(TSession& session, const TPage& page) {
  TText method = LowerCase(session.GetHeader(u"method"));
  if (method == u"post") RunCommand(session);
  // Every GET gets the page whatever its URL; any other method gets no bytes.
  if (method == u"get" || method == u"post") SendPage(session, page);
  return 0;
}

TRequestHandler MakeRequestHandler(const TSongList& songs) {
  // Shared: a handler is copied, and the page's versions belong to one page.
  return [page = std::make_shared<const TPage>(songs)](TSession& session) {
    return HandleRequest(session, *page);
  };
}
