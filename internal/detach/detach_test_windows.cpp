// Windows facts of the detached start: the handle list and the breakaway
// decision inside a job the test creates. Under Wine the job query always
// reports no limit flags, so the job cases also run with injected answers.
// windows.h must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <thread>

#include "internal/base/wide_windows.h"
#include "internal/detach/detach_test.h"
#include "internal/platform/program.h"

namespace velmar::detach::helper {

std::vector<std::string> fullArguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return args;
  for (int i = 0; i < n; ++i)
    args.push_back(base::toUtf8(std::wstring_view(wargv[i])));
  LocalFree(wargv);
  return args;
}

std::vector<std::string> withoutHostEntries(std::vector<std::string> env) {
  auto upper = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::erase_if(env, [&](const std::string& entry) {
    std::string key = upper(entry.substr(0, entry.find('=')));
    return key.rfind("WINE", 0) == 0 || key == "SYSTEMDRIVE" || key == "SYSTEMROOT";
  });
  return env;
}

std::vector<std::string> platformFacts() {
  return {std::string("consoleWindow=") + (GetConsoleWindow() ? "yes" : "none")};
}

namespace {

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// "job-start MODE EVENT": waits for its standard input to end (the test puts
// it into a job meanwhile), then starts "wait-event EVENT" detached with the
// job query answered by MODE ("real", "failed" or hex limit flags).
int jobStart(const std::string& mode, const std::string& event) {
  platform::File in = platform::standardInput();
  (void)readAll(in);
  (void)in.release();

  std::optional<std::uint32_t> real = queryOwnJobLimits();
  std::optional<std::uint32_t> answer = real;
  if (mode == "failed") {
    answer = std::nullopt;
  } else if (mode != "real") {
    answer = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 16));
  }
  Command command = helperCommand({"wait-event", event});
  base::Result<Child> child = Start(command, [&] { return answer; });
  std::string report = "limits=" + (real ? hex(*real) : std::string("failed")) + "\n";
  report += "flags=" + hex(command.creationFlags.value_or(0)) + "\n";
  report += child ? "pid=" + std::to_string(child->pid()) + "\n"
                  : "error=" + std::to_string(child.error().osCode()) + "\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int runPlatformHelper(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "job-start") return jobStart(args[1], args[2]);
  if (args.size() == 2 && args[0] == "wait-event") {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, base::toWide(args[1]).c_str());
    if (!event) return 2;
    DWORD got = WaitForSingleObject(event, 30000);
    CloseHandle(event);
    return got == WAIT_OBJECT_0 ? 0 : 3;
  }
  if (args.size() == 2 && args[0] == "set-event") {
    HANDLE event = reinterpret_cast<HANDLE>(std::stoull(args[1], nullptr, 16));
    return SetEvent(event) ? 0 : 4;
  }
  return -1;
}

namespace {

using ::testing::ElementsAre;

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// An inheritable event that the child can set only if it inherited it.
TEST(DetachStartWindows, ChildInheritsOnlyItsStandardHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.h);
  const std::string value = hex(reinterpret_cast<std::uintptr_t>(event.h));

  // Control: a plain inheriting CreateProcess passes the event on.
  Command control = helperCommand({"set-event", value});
  std::wstring line = L"\"" + base::toWide(control.program) + L"\" " +
                      base::toWide(std::string(helperFlag)) + L" set-event " + base::toWide(value);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(base::toWide(control.program).c_str(), line.data(), nullptr, nullptr,
                             TRUE, 0, nullptr, nullptr, &si, &pi));
  OwnedHandle controlProcess(pi.hProcess);
  OwnedHandle controlThread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  if (WaitForSingleObject(event.h, 0) != WAIT_OBJECT_0) {
    GTEST_SKIP() << "handle inheritance cannot be observed here";
  }
  ASSERT_TRUE(ResetEvent(event.h));

  Command command = helperCommand({"set-event", value});
  Captured run = runCaptured(command, "");
  ASSERT_TRUE(run.error.ok()) << run.error.text();
  EXPECT_EQ(WaitForSingleObject(event.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(DetachStartWindows, ChildHasNoConsoleWindow) {
  Command command = helperCommand({"report"});
  Captured run = runCaptured(command, "");
  ASSERT_TRUE(run.error.ok()) << run.error.text();
  EXPECT_THAT(linesWith(run.output, "consoleWindow="), ElementsAre("none"));
}

std::vector<DWORD> jobProcessIds(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 64;
  std::vector<DWORD> out;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
    return out;
  }
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    out.push_back(static_cast<DWORD>(ids.list.ProcessIdList[i]));
  }
  return out;
}

// A starter inside a job the test creates (killed when the test closes it).
TEST(DetachStartWindows, BreakawayFollowsTheStartersJob) {
  struct Case {
    DWORD jobLimits;
    const char* mode;  // the job query as the starter sees it
  };
  const Case cases[] = {
      {0x800, "real"}, {0x1000, "real"}, {0, "real"},   {0x800, "800"},
      {0x800, "0"},    {0x800, "1000"},  {0, "failed"},  // breakaway requested from a job that
                                                         // refuses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("job limits ") + hex(c.jobLimits) + ", query " + c.mode);
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job.h);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = c.jobLimits | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(
        SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    const std::string eventName =
        "velmar-detach-test-" + std::to_string(GetCurrentProcessId()) + "-" + c.mode;
    OwnedHandle release(CreateEventW(nullptr, TRUE, FALSE, base::toWide(eventName).c_str()));
    ASSERT_TRUE(release.h);

    Command starter = helperCommand({"job-start", c.mode, eventName});
    base::Result<platform::Pipe> in = platform::makePipe();
    base::Result<platform::Pipe> out = platform::makePipe();
    ASSERT_TRUE(in.ok() && out.ok());
    starter.stdinFile = &in->readEnd;
    starter.stdoutFile = &out->writeEnd;
    base::Result<Child> started = Start(starter, [] { return std::uint32_t{0}; });
    ASSERT_TRUE(started.ok()) << started.error().text();
    (void)in->readEnd.close();
    (void)out->writeEnd.close();
    OwnedHandle starterProcess(OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                           static_cast<DWORD>(started->pid())));
    ASSERT_TRUE(starterProcess.h);
    ASSERT_TRUE(AssignProcessToJobObject(job.h, starterProcess.h));
    (void)in->writeEnd.close();  // go
    std::string report = readAll(out->readEnd);
    ASSERT_EQ(started->wait().value(), 0) << report;

    std::vector<std::string> reported = linesWith(report, "limits=");
    ASSERT_EQ(reported.size(), 1u) << report;
    std::optional<std::uint32_t> answer;
    if (std::string(c.mode) == "real") {
      if (reported[0] != "failed") answer = std::stoul(reported[0], nullptr, 16);
    } else if (std::string(c.mode) != "failed") {
      answer = std::stoul(c.mode, nullptr, 16);
    }
    const bool breakaway = breakawayPermittedBy(answer);
    EXPECT_THAT(linesWith(report, "flags="),
                ElementsAre(hex(0x08000200 | (breakaway ? 0x01000000 : 0))));
    if (std::string(c.mode) == "real" && answer && (*answer & 0x800)) {
      EXPECT_TRUE(breakaway);  // a real job query (not Wine's) saw the limit set
    }

    if (breakaway && !(c.jobLimits & 0x800)) {
      // The job refuses breakaway: the request must have reached CreateProcess.
      EXPECT_THAT(linesWith(report, "error="), ElementsAre(std::to_string(ERROR_ACCESS_DENIED)));
      continue;
    }
    std::vector<std::string> pid = linesWith(report, "pid=");
    ASSERT_EQ(pid.size(), 1u) << report;
    const DWORD grandchild = static_cast<DWORD>(std::stoul(pid[0]));
    OwnedHandle grandchildProcess(OpenProcess(SYNCHRONIZE, FALSE, grandchild));
    std::vector<DWORD> members = jobProcessIds(job.h);
    const bool inJob = std::find(members.begin(), members.end(), grandchild) != members.end();
    // Silent breakaway takes every child out of the job, asked or not.
    EXPECT_EQ(inJob, !breakaway && !(c.jobLimits & 0x1000));
    SetEvent(release.h);
    if (grandchildProcess.h) {
      EXPECT_EQ(WaitForSingleObject(grandchildProcess.h, 30000), WAIT_OBJECT_0);
    }
  }
}

}  // namespace
}  // namespace velmar::detach::helper
