// Windows half of the platform parts of support.h: processes through
// Toolhelp snapshots and the system's handle list.
#ifndef _WIN32
#error "support_windows.cpp is for Windows"
#endif

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <set>
#include <vector>

#include "internal/base/handle_windows.h"
#include "internal/platform/socket_loopback_windows.h"
#include "internal/testing/support.h"

namespace velmar::testing {

namespace {

// SystemExtendedHandleInformation: every open handle of the system with
// its process (GetProcessHandleCount answers 0 under Wine).
constexpr auto systemExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
struct HandleEntry {
  PVOID object;
  ULONG_PTR process;
  ULONG_PTR handle;
  ULONG access;
  USHORT creatorBackTraceIndex;
  USHORT typeIndex;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

// The system's handle table; empty when it cannot be read.
std::vector<char> handleTable() {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = NtQuerySystemInformation(systemExtendedHandleInformation, buf.data(),
                                                     static_cast<ULONG>(buf.size()), &needed);
    if (status == static_cast<NTSTATUS>(0xC0000004L) && buf.size() < (256u << 20)) {  // too small
      buf.resize(buf.size() * 2);
      continue;
    }
    if (status != 0) return {};
    return buf;
  }
}

template <class F>
void forEachHandle(const std::vector<char>& buf, F f) {
  if (buf.empty()) return;
  const auto* table = reinterpret_cast<const HandleTable*>(buf.data());
  for (ULONG_PTR i = 0; i < table->count; ++i)
    f(table->entries[i]);
}

// The types of handle that count: files (pipes and sockets among them),
// processes and threads. Events and the like are left out: the thread
// library makes one for a lock when two threads first meet at it, and keeps
// it as long as the lock lives. Learnt from handles of each type opened here.
const std::set<USHORT>& countedTypes() {
  static const std::set<USHORT> types = [] {
    base::SnapshotHandle file(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    base::KernelHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
    base::KernelHandle thread(
        OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId()));
    std::set<USHORT> found;
    forEachHandle(handleTable(), [&](const HandleEntry& e) {
      if (e.process != GetCurrentProcessId()) return;
      const auto h = reinterpret_cast<HANDLE>(e.handle);
      if (h == file.get() || h == process.get() || h == thread.get()) found.insert(e.typeIndex);
    });
    return found;
  }();
  return types;
}

int openHandles(long pid) {
  const std::vector<char> table = handleTable();
  if (table.empty()) return -1;
  int n = 0;
  forEachHandle(table, [&](const HandleEntry& e) {
    n += e.process == static_cast<ULONG_PTR>(pid) && countedTypes().count(e.typeIndex) != 0;
  });
  return n;
}

base::KernelHandle openForQuery(long pid) {
  return base::KernelHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                        static_cast<DWORD>(pid)));
}

bool memoryCounters(long pid, PROCESS_MEMORY_COUNTERS& counters) {
  base::KernelHandle process = openForQuery(pid);
  counters.cb = sizeof counters;
  return process && K32GetProcessMemoryInfo(process.get(), &counters, sizeof counters);
}

}  // namespace

bool unixSocketsMissing() {
  return platform::sockets::unixSocketsMissing();
}

std::string nativePath(std::string path) {
  if (path.empty() || path[0] != '/') return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

bool connectionRefused(const base::Error& err) {
  return err.osCode() == WSAECONNREFUSED;
}

ProcessUsage processUsage(long pid) {
  ProcessUsage usage{openHandles(pid), 0, 0};
  base::SnapshotHandle snapshot(
      CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return {-1, -1, -1};
  THREADENTRY32 thread{};
  thread.dwSize = sizeof thread;
  for (BOOL more = Thread32First(snapshot.get(), &thread); more;
       more = Thread32Next(snapshot.get(), &thread)) {
    usage.threads += thread.th32OwnerProcessID == static_cast<DWORD>(pid);
  }
  PROCESSENTRY32W process{};
  process.dwSize = sizeof process;
  for (BOOL more = Process32FirstW(snapshot.get(), &process); more;
       more = Process32NextW(snapshot.get(), &process)) {
    usage.children += process.th32ParentProcessID == static_cast<DWORD>(pid);
  }
  return usage;
}

long residentKiB(long pid) {
  PROCESS_MEMORY_COUNTERS counters;
  return memoryCounters(pid, counters) ? static_cast<long>(counters.WorkingSetSize / 1024) : -1;
}

long peakResidentKiB(long pid) {
  PROCESS_MEMORY_COUNTERS counters;
  return memoryCounters(pid, counters) ? static_cast<long>(counters.PeakWorkingSetSize / 1024) : -1;
}

void killProcess(long pid) {
  base::KernelHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (process) TerminateProcess(process.get(), 1);
}

bool processRunning(long pid) {
  base::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace velmar::testing
