#include "web/Page.h"

#include "http/Session.h"
#include "player/Catalogue.h"
#include "player/Playback.h"

namespace {

constexpr char16_t ReplacementCharacter = 0xFFFD;

void AppendReference(TText& out, char32_t codePoint) {
  out += u"&#";
  out += IntToStr(codePoint);
  out += u';';
}

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends a song name so that the browser shows it as it is. The markup
// characters become references (the apostrophe a numeric one, since SendLine
// turns every apostrophe into a quotation mark). The wire keeps only the low
// 8 bits of a character and the browser reads the page as windows-1252, so a
// character above U+00FF goes out as the numeric reference of its code point;
// a surrogate that is not half of a pair stands for an undecodable byte of the
// file name and becomes the replacement character.
void AppendEscapedName(TText& out, TTextView name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    switch (c) {
      case u'&':
        out += u"&amp;";
        continue;
      case u'<':
        out += u"&lt;";
        continue;
      case u'>':
        out += u"&gt;";
        continue;
      case u'"':
        out += u"&quot;";
        continue;
      case u'\'':
        out += u"&#39;";
        continue;
      default:
        break;
    }
    if (c <= 0xFF) {
      out += c;
    } else if (IsHighSurrogate(c) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
      AppendReference(out, 0x10000 + ((char32_t{c} - 0xD800) << 10) + (name[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      AppendReference(out, ReplacementCharacter);
    } else {
      AppendReference(out, c);
    }
  }
}

// The heading that names the song set in the player.
void SendHeading(TSession& session, const TSong& song, TText& line) {
  line = u"<h2 style='font-family: Arial; display:inline;'>Currently Playing: ";
  AppendEscapedName(line, song.Name);
  line += u"</h2>";
  session.SendLine(line);
  session.SendLine(u"<br />");
}

// The six lines of one song's button.
void SendSongForm(TSession& session, const TSong& song, TText& line) {
  session.SendLine(u"<form style='display:inline;' method='post' enctype='text/plain'>");
  session.SendLine(u"<input type='hidden' name='form_name' value='changesong' />");
  line = u"<input type='hidden' name='song_id' value='";
  line += IntToStr(song.ID);
  line += u"' />";
  session.SendLine(line);
  line = u"<input type='submit' value='";
  AppendEscapedName(line, song.Name);
  line += u"' />";
  session.SendLine(line);
  session.SendLine(u"</form>");
  session.SendLine(u"<br />");
}

}  // namespace

int32_t SendPage(TSession& session) {
  // One buffer for every composed line, so that a page costs few allocations.
  TText line;
  session.SendLine(u"<html>");
  session.SendLine(u"<head><title>Tolvane</title></head>");
  session.SendLine(u"<body>");
  session.SendLine(u"<center>");
  // Read once: another connection may change the song while the page goes out.
  if (const TSong* current = TMusicPlayer::CurrentSong.load()) SendHeading(session, *current, line);
  session.SendLine(u"<form style='display:inline;' Method='post' enctype='text/plain'>");
  session.SendLine(u"<input type='hidden' name='form_name' value='play' />");
  session.SendLine(u"<input type='submit' value='Play' />");
  session.SendLine(u"</form>");
  session.SendLine(u"<form style='display:inline;' method='post' enctype='text/plain'>");
  session.SendLine(u"<input type='hidden' name='form_name' value='pause' />");
  session.SendLine(u"<input type='submit' value='Pause' />");
  session.SendLine(u"</form>");
  session.SendLine(u"<br />");
  session.SendLine(u"<br />");
  session.SendLine(u"<div>");
  session.SendLine(u"<h3 style='display:inline; font-family:Arial;'>Tracklist</h3>");
  session.SendLine(u"<br />");
  for (const auto& song : *SongList) SendSongForm(session, *song, line);
  session.SendLine(u"</div>");
  session.SendLine(u"</center>");
  session.SendLine(u"</body>");
  session.SendLine(u"</html>");
  return 0;
}
