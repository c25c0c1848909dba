// --exec on Windows: cmd.exe in a job object of its own, so that a timeout or our stop ends
// everything the hook started, and our own end (a crash too) ends it through kill-on-close.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "fs/os.hpp"
#include "results/hook.hpp"

namespace quillora::results {

namespace {

using Clock = std::chrono::steady_clock;

struct CloseHandleOf {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, CloseHandleOf>;

Error lastError(std::string_view what) {
  return errorf("--exec: {}: {}", what, std::strerror(quillora_win_errno(GetLastError())));
}

// The name of an environment entry; those of the drives' current folders ("=C:=C:\work")
// start with '='.
std::wstring_view nameOf(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Ours and the values, as a block for CreateProcessW: sorted by name without regard to case, as
// Windows keeps it.
std::wstring environmentBlock(const HookValues& v) {
  std::string files;
  for (const auto& f : v.files) files += f + "\n";
  const std::pair<std::wstring_view, const std::string*> ours[] = {{L"QUILLORA_UUID", &v.uuid},
                                                                   {L"QUILLORA_STATUS", &v.status},
                                                                   {L"QUILLORA_INPUT", &v.input},
                                                                   {L"QUILLORA_TITLE", &v.title},
                                                                   {L"QUILLORA_FILES", &files}};
  std::vector<std::wstring> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      if (std::ranges::none_of(ours, [&](auto& o) { return sameName(nameOf(entry), o.first); }))
        env.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (auto [name, value] : ours) env.push_back(std::wstring(name) + L"=" + fs::nativePath(*value));
  std::ranges::sort(env, [](const std::wstring& a, const std::wstring& b) {
    auto x = nameOf(a), y = nameOf(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : env) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// cmd.exe from the system folder: neither PATH nor the current folder chooses it.
std::wstring cmdPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// Each line of `text` that is complete goes to `line`, without its CR.
void handLines(std::string& text, const std::function<void(std::string_view)>& line) {
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n')) {
    std::string_view l = std::string_view(text).substr(0, nl);
    if (l.ends_with('\r')) l.remove_suffix(1);
    line(l);
    text.erase(0, nl + 1);
  }
}

struct Child {
  Handle process, job, output;
};

Result<Child> start(const std::string& command, const HookValues& values) {
  const std::wstring app = cmdPath();
  if (app.empty()) return fail(lastError("finding cmd.exe"));
  // With /s cmd takes what lies between the outer quotes as it is: the command as typed.
  std::wstring line = L"\"" + app + L"\" /d /s /c \"" + fs::nativePath(command) + L"\"";
  std::wstring env = environmentBlock(values);

  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, nullptr, 0)) return fail(lastError("pipe"));
  Handle read(rd), write(wr);
  if (!SetHandleInformation(write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return fail(lastError("pipe"));
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherited, OPEN_EXISTING, 0, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return fail(lastError("opening NUL"));
  HANDLE e = nullptr;
  Handle err;
  if (HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
      ours != nullptr && ours != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &e, 0, TRUE,
                      DUPLICATE_SAME_ACCESS))
    err.reset(e);

  // Only these three are inherited: not our sockets and files, nor another hook's pipe.
  HANDLE inherit[] = {nul.get(), write.get(), err ? err.get() : nullptr};
  const DWORD inheritCount = err ? 3 : 2;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(lastError("starting"));
  const bool listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                inheritCount * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = write.get();
  si.StartupInfo.hStdError = err ? err.get() : nul.get();
  si.lpAttributeList = list;

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(lastError("job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    return fail(lastError("job object"));

  // Its own process group: a Ctrl-C at the console is ours to act on, as a signal is on Linux.
  PROCESS_INFORMATION pi{};
  const BOOL started =
      listed && CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                   CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                               env.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!started) {
    SetLastError(startError);
    return fail(lastError("starting cmd.exe"));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs, so that nothing it starts is left outside.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    Error failed = lastError("job object");
    TerminateProcess(process.get(), 1);
    return fail(std::move(failed));
  }
  ResumeThread(thread.get());
  return Child{std::move(process), std::move(job), std::move(read)};
}

}  // namespace

Result<HookEnd> RunHook(const std::string& command, const HookValues& values,
                        std::chrono::milliseconds timeout,
                        const std::function<void(std::string_view)>& line) {
  auto child = start(command, values);
  if (!child) return fail(child.error());
  // Handles are 32-bit values even in a 64-bit process.
  const int slot = interrupt::ChildGroupStarted(
      static_cast<int>(reinterpret_cast<std::intptr_t>(child->job.get())));

  // Anonymous pipes have no waits with a timeout: the output is looked at between short sleeps,
  // which also see a stop that is asked for (Windows has no descriptor for it).
  const auto deadline = Clock::now() + timeout;
  std::string pending;
  bool open = true, timedOut = false, stopped = false;
  while (true) {
    if (interrupt::StopRequested()) {
      stopped = true;
      break;
    }
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    if (!open) {
      // Its output closed: it is ending, or has left something behind that holds no output.
      if (WaitForSingleObject(child->process.get(), 50) == WAIT_OBJECT_0) break;
      continue;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(child->output.get(), nullptr, 0, nullptr, &available, nullptr)) {
      open = false;
      continue;
    }
    if (available == 0) {
      Sleep(10);
      continue;
    }
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(child->output.get(), buf, std::min<DWORD>(available, sizeof buf), &got,
                  nullptr) ||
        got == 0) {
      open = false;
      continue;
    }
    pending.append(buf, got);
    handLines(pending, line);
  }
  if (timedOut || stopped) {
    TerminateJobObject(child->job.get(), 1);
    WaitForSingleObject(child->process.get(), 5000);
  } else {
    // Ended by itself: what it left running in the background lives on, as on Linux.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    SetInformationJobObject(child->job.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);
  }
  interrupt::ChildGroupEnded(slot);
  if (!pending.empty()) {
    if (pending.ends_with('\r')) pending.pop_back();
    line(pending);
  }

  HookEnd end;
  DWORD code = 0;
  if (stopped) {
    end.status = "interrupted";
  } else if (timedOut) {
    end.status = fmt::format("timed out after {}s",
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  } else if (GetExitCodeProcess(child->process.get(), &code)) {
    end.ok = code == 0;
    end.status = fmt::format("exit status {}", code);
  } else {
    end.status = "exit status unknown";
  }
  return end;
}

}  // namespace quillora::results
