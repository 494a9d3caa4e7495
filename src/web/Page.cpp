#include "web/Page.h"

#include <string>
#include <string_view>

#include "http/Session.h"
#include "player/Catalogue.h"
#include "player/Playback.h"

namespace {

void AppendReference(TText& out, char32_t codePoint) {
  out += u"&#";
  out += IntToStr(codePoint);
  out += u';';
}

// Appends a song name so that the browser shows it as it is. The markup
// characters become references (the apostrophe a numeric one, since SendLine
// turns every apostrophe into a quotation mark). The wire keeps only the low
// 8 bits of a character and the browser reads the page as windows-1252, so a
// character above U+00FF goes out as the numeric reference of its code point;
// a surrogate that is not half of a pair stands for an undecodable byte of the
// file name and becomes the replacement character.
void AppendEscapedName(TText& out, TTextView name) {
  for (size_t i = 0; i < name.size();) {
    char32_t c = NextCodePoint(name, i);
    switch (c) {
      case U'&':
        out += u"&amp;";
        break;
      case U'<':
        out += u"&lt;";
        break;
      case U'>':
        out += u"&gt;";
        break;
      case U'"':
        out += u"&quot;";
        break;
      case U'\'':
        out += u"&#39;";
        break;
      default:
        if (c <= 0xFF) {
          out += static_cast<char16_t>(c);
        } else {
          AppendReference(out, c);
        }
    }
  }
}

// Page lines collected as the bytes that SendLine writes for them.
class TWireLines {
 public:
  void Add(TTextView line) { TSession::AppendWireLine(Bytes, line); }
  std::string Bytes;
};

// The heading that names the song set in the player.
void AddHeading(TWireLines& lines, const TSong& song) {
  TText line = u"<h2 style='font-family: Arial; display:inline;'>Currently Playing: ";
  AppendEscapedName(line, song.Name);
  line += u"</h2>";
  lines.Add(line);
  lines.Add(u"<br />");
}

// The six lines of one song's button.
void AddSongForm(TWireLines& lines, const TSong& song, TText& line) {
  lines.Add(u"<form style='display:inline;' method='post' enctype='text/plain'>");
  lines.Add(u"<input type='hidden' name='form_name' value='changesong' />");
  line = u"<input type='hidden' name='song_id' value='";
  line += IntToStr(song.ID);
  line += u"' />";
  lines.Add(line);
  line = u"<input type='submit' value='";
  AppendEscapedName(line, song.Name);
  line += u"' />";
  lines.Add(line);
  lines.Add(u"</form>");
  lines.Add(u"<br />");
}

}  // namespace

TPage::TRendered TPage::Render(const TSongList& songs) {
  TWireLines lines;
  lines.Add(u"<html>");
  lines.Add(u"<head><title>Tolvane</title></head>");
  lines.Add(u"<body>");
  lines.Add(u"<center>");
  const size_t headingAt = lines.Bytes.size();
  lines.Add(u"<form style='display:inline;' Method='post' enctype='text/plain'>");
  lines.Add(u"<input type='hidden' name='form_name' value='play' />");
  lines.Add(u"<input type='submit' value='Play' />");
  lines.Add(u"</form>");
  lines.Add(u"<form style='display:inline;' method='post' enctype='text/plain'>");
  lines.Add(u"<input type='hidden' name='form_name' value='pause' />");
  lines.Add(u"<input type='submit' value='Pause' />");
  lines.Add(u"</form>");
  lines.Add(u"<br />");
  lines.Add(u"<br />");
  lines.Add(u"<div>");
  lines.Add(u"<h3 style='display:inline; font-family:Arial;'>Tracklist</h3>");
  lines.Add(u"<br />");
  // One buffer for every composed line, so that a song costs few allocations.
  TText line;
  for (const auto& song : songs) AddSongForm(lines, *song, line);
  lines.Add(u"</div>");
  lines.Add(u"</center>");
  lines.Add(u"</body>");
  lines.Add(u"</html>");
  return {std::move(lines.Bytes), headingAt};
}

TPage::TPage(const TSongList& songs) : TPage(Render(songs)) {}

TPage::TPage(TRendered rendered)
    : Bytes(std::move(rendered.Bytes)),
      HeadingAt(rendered.HeadingAt),
      GzipBefore(std::string_view(Bytes).substr(0, HeadingAt), TDeflatePiece::TEnd::Flush),
      GzipAfter(std::string_view(Bytes).substr(HeadingAt), TDeflatePiece::TEnd::Finish),
      GzipStart(std::string(GzipHeader) + GzipBefore.Deflated) {}

std::shared_ptr<const TPageVersion> TPage::Version(const TSong* song) const {
  {
    std::lock_guard lock(LatestMutex);
    if (Latest && Latest->Song() == song) return Latest;
  }
  // Built without the lock, so that answers of the version in place go on;
  // of two built at once for one song, either will do.
  auto version = std::make_shared<const TPageVersion>(*this, song);
  std::lock_guard lock(LatestMutex);
  Latest = version;
  return version;
}

TPageVersion::TPageVersion(const TPage& page, const TSong* song) : Page(page), SongShown(song) {
  if (!song) {
    GzipEnd = GzipTrailer({&page.GzipBefore, &page.GzipAfter});
    return;
  }
  TWireLines lines;
  AddHeading(lines, *song);
  Heading = std::move(lines.Bytes);
  TDeflatePiece heading(Heading, TDeflatePiece::TEnd::Flush);
  GzipHeading = std::move(heading.Deflated);
  GzipEnd = GzipTrailer({&page.GzipBefore, &heading, &page.GzipAfter});
}

std::array<std::string_view, 3> TPageVersion::Identity() const {
  const std::string_view bytes = Page.Bytes;
  return {bytes.substr(0, Page.HeadingAt), Heading, bytes.substr(Page.HeadingAt)};
}

std::array<std::string_view, 4> TPageVersion::Gzip() const {
  return {Page.GzipStart, GzipHeading, Page.GzipAfter.Deflated,
          std::string_view(GzipEnd.data(), GzipEnd.size())};
}

int32_t SendPage(TSession& session, const TPage& page) {
  // Read once: another connection may change the song while the page goes out.
  const std::shared_ptr<const TPageVersion> version = page.Version(TMusicPlayer::CurrentSong());
  if (session.AcceptsGzip()) {
    const auto [start, heading, after, end] = version->Gzip();
    session.SendBytes({start, heading, after, end}, TBodyCoding::Gzip);
  } else {
    const auto [before, heading, after] = version->Identity();
    session.SendBytes({before, heading, after}, TBodyCoding::Identity);
  }
  return 0;
}
