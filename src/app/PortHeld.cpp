/*
 * Turns what the system knows of a port's holders into one console line. ReportPortHeld fetches
 * the holders and logs the sentence that PortHeldMessage builds from them. Named listeners decide
 * the wording; other runs of the program count only when there are none.
 */
#include "app/PortHeld.h"

#include <algorithm>

#include "platform/Log.h"
#include "platform/StandardOutput.h"

namespace {

TText ProcessName(uint32_t processId) {
  return u"process " + IntToStr(processId);
}

// "another Tolvane (process 1234)", "nginx.exe (process 1234)", or
// "process 1234" where the system names no program.
TText HolderName(const TPortHolder& holder) {
  TText process = ProcessName(holder.ProcessId);
  if (holder.IsThisProgram) return u"another Tolvane (" + process + u")";
  if (holder.Program.empty()) return process;
  return holder.Program + u" (" + process + u")";
}

// "a", "a and b", "a, b and c".
TText Listed(const std::vector<TText>& names) {
  TText list;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds a comma and i = 2 the "and"; a single name gets neither.
    if (i > 0) list += i + 1 == names.size() ? u" and " : u", ";
    list += names[i];
  }
  return list;
}

const TTextView UseTheOther = u": use that one, or close its window and start this one again.";

}  // namespace

TText PortHeldMessage(int32_t port, const TPortHolders& holders) {
  TText message = u"Port " + IntToStr(port) + u" is held by ";
  const auto& listeners = holders.Listeners;
  if (!listeners.empty()) {
    std::vector<TText> names;
    for (const TPortHolder& holder : listeners) names.push_back(HolderName(holder));
    message += Listed(names);
    // One listener that is this program is enough for the advice to use it, even beside others.
    bool jukebox = std::any_of(listeners.begin(), listeners.end(),
                               [](const TPortHolder& holder) { return holder.IsThisProgram; });
    if (jukebox) return message + u", which already serves the jukebox" + TText(UseTheOther);
    return message + u": this jukebox cannot be reached until it lets the port go.";
  }
  // The other runs are only mentioned here, not said to hold the port.
  message += u"another program, which the system does not name";
  if (holders.OtherRuns.empty()) {
    return message + u": this jukebox cannot be reached until it lets the port go.";
  }
  std::vector<TText> runs;
  for (uint32_t run : holders.OtherRuns) runs.push_back(ProcessName(run));
  return message + u"; another Tolvane runs (" + Listed(runs) + u")" + TText(UseTheOther);
}

void ReportPortHeld(int32_t port) {
  if (!IsStandardOutputConsole()) return;
  auto holders = PortHolders(static_cast<uint16_t>(port));
  // No result logs nothing, whereas a result with both lists empty still logs the unnamed-program
  // line.
  if (holders) TApp::Log(PortHeldMessage(port, *holders));
}
