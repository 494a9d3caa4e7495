/*
 * Checks the message shown when port 80 is taken, by comparing whole texts over a table of
 * situations. The expected texts are put together from shared endings, so a change of wording is
 * made in one place for the cases that use it.
 */
#include <gtest/gtest.h>

#include "app/PortHeld.h"
#include "text/Text.h"

namespace {

TEST(PortHeldMessage, NamesWhomTheSystemNames) {
  // Expected as soon as one of the holders is a jukebox, even when other programs are listed with
  // it.
  const TText jukebox =
      u", which already serves the jukebox: use that one, or close its window "
      u"and start this one again.";
  const TText other = u": this jukebox cannot be reached until it lets the port go.";
  const TText unnamed = u"Port 80 is held by another program, which the system does not name";
  struct TCase {
    const char* Name;
    // The first list has the port's holders: process number, program name, and whether it is a
    // jukebox. The second has the numbers of other jukeboxes running, which matter to the message
    // only when no holder is named.
    TPortHolders Holders;
    TText Message;
  } const cases[] = {
      {"nobody the system names", {}, unnamed + other},
      {"a program",
       {{{4321, u"nginx.exe", false}}, {}},
       u"Port 80 is held by nginx.exe (process 4321)" + other},
      {"a process without its program's name",
       {{{4, u"", false}}, {}},
       u"Port 80 is held by process 4" + other},
      {"another jukebox",
       {{{77, u"tolvane.exe", true}}, {77}},
       u"Port 80 is held by another Tolvane (process 77)" + jukebox},
      {"several, a jukebox among them",
       {{{4, u"", false}, {4321, u"httpd.exe", false}, {77, u"Tolvane.EXE", true}}, {77}},
       u"Port 80 is held by process 4, httpd.exe (process 4321) and another Tolvane (process 77)" +
           jukebox},
      {"a program, while another jukebox runs without the port",
       {{{4321, u"nginx.exe", false}}, {77}},
       u"Port 80 is held by nginx.exe (process 4321)" + other},
      {"nobody named, another jukebox runs",
       {{}, {77}},
       unnamed + u"; another Tolvane runs (process 77): use that one, or close its window and "
                 u"start this one again."},
      {"nobody named, two other jukeboxes run",
       {{}, {77, 78}},
       unnamed + u"; another Tolvane runs (process 77 and process 78): use that one, or close its "
                 u"window and start this one again."},
  };
  for (const TCase& c : cases) {
    // The case's name is printed on failure, to tell which row differed.
    EXPECT_EQ(PortHeldMessage(80, c.Holders), c.Message) << c.Name;
  }
}

}  // namespace
