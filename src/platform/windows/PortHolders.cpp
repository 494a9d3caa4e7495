#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which it needs.
#include <iphlpapi.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/PortHolders.h"

namespace {

// The processes of the listening sockets on port, from the system's TCP table of
// family (AF_INET with MIB_TCPTABLE_OWNER_PID, AF_INET6 with its own).
template <typename TTable>
void AddListeners(ULONG family, uint16_t port, std::vector<DWORD>& owners) {
  std::vector<char> buffer;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) return;
  const auto* table = reinterpret_cast<const TTable*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    DWORD owner = row.dwOwningPid;
    // Process 0 is the system's idle process, which holds nothing: the table
    // names no owner with it.
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && owner != 0 &&
        std::find(owners.begin(), owners.end(), owner) == owners.end()) {
      owners.push_back(owner);
    }
  }
}

// The file name of a full path, without its folders.
std::wstring FileName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The file name of the process's program, or empty when the system does not
// say.
std::wstring ProgramOf(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return {};
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  bool named = QueryFullProcessImageNameW(process, 0, path.data(), &size) != 0;
  CloseHandle(process);
  if (!named) return {};
  path.resize(size);
  return FileName(path);
}

std::wstring OwnProgram() {
  std::wstring path(32768, L'\0');
  DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(size);
  return FileName(path);
}

// File names compare without regard to case, as Windows' do.
bool SameFileName(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                            static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The other processes whose program has the file name program.
std::vector<uint32_t> OtherRunsOf(const std::wstring& program) {
  std::vector<uint32_t> runs;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return runs;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != GetCurrentProcessId() && SameFileName(entry.szExeFile, program)) {
      runs.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return runs;
}

}  // namespace

std::optional<TPortHolders> PortHolders(uint16_t port) {
  std::vector<DWORD> owners;
  AddListeners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, owners);
  AddListeners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, owners);
  const std::wstring own = OwnProgram();
  TPortHolders holders;
  for (DWORD owner : owners) {
    if (owner == GetCurrentProcessId()) continue;
    std::wstring program = ProgramOf(owner);
    holders.Listeners.push_back(
        {owner, TText(program.begin(), program.end()), SameFileName(program, own)});
  }
  holders.OtherRuns = OtherRunsOf(own);
  return holders;
}
