// SetupWizard: the installer wizard's entry.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "AppDelegate.h"
#include "Application.h"

namespace {

bool IsSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The window system Qt would connect to, and whether it can be reached at all. Qt aborts when
// it finds no display; saying so first is friendlier.
bool DisplayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string_view name = platform ? platform : "";
  if (name.empty() || name.starts_with("xcb")) {
    if (!IsSet("DISPLAY")) return IsSet("WAYLAND_DISPLAY");
    // DISPLAY names a server: make sure it answers (a stale DISPLAY would make Qt abort).
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
  }
  if (name.starts_with("wayland")) return IsSet("WAYLAND_DISPLAY");
  return true;  // offscreen, minimal, vnc, ...: no display needed
}

// A quit request from outside (SIGTERM, SIGINT, SIGHUP) takes the program's own termination
// path. The handler only writes a byte; the event loop does the rest.
int g_signalPipe[2] = {-1, -1};

void OnQuitSignal(int) {
  const char byte = 1;
  const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  (void)n;
}

void WatchQuitSignals(Application& app) {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
    app.terminate(nullptr);
  });
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Qt wants a private runtime folder and warns on every start when the session names none.
// Without XDG_RUNTIME_DIR the program makes its own (0700, under the temporary folder) and
// removes it at exit.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    if (IsSet("XDG_RUNTIME_DIR")) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp == '/' ? std::string(tmp) : std::string("/tmp")) +
                          "/SetupWizard-runtime-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;  // Qt falls back on its own folder
    m_path = pattern;
    ::setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
  }
  ~RuntimeFolder() { remove(); }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  void forgetInEnvironment() const {
    if (!m_path.empty()) ::unsetenv("XDG_RUNTIME_DIR");
  }

  void remove() {
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
  }

 private:
  std::string m_path;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (!DisplayAvailable()) {
    std::fprintf(stderr,
                 "SetupWizard: cannot open a display (set DISPLAY to a running X server, or "
                 "WAYLAND_DISPLAY)\n");
    return 1;
  }
  RuntimeFolder runtimeFolder;
  QApplication qt(argc, argv);
  // Qt has taken its runtime folder; the programs the wizard starts outlive it and must not
  // inherit a folder that goes away at exit.
  runtimeFolder.forgetInEnvironment();
  // The delegate does not end the program when its last window closes; the window's close
  // box asks for termination itself.
  QApplication::setQuitOnLastWindowClosed(false);

  Application app;
  AppDelegate delegate(app);
  WatchQuitSignals(app);
  QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = QApplication::exec();

  if (delegate.reportsUnfinished()) {
    // A report is still on its way: end now, without waiting for it in any destructor.
    std::fflush(nullptr);
    runtimeFolder.remove();
    std::_Exit(status);
  }
  return status;
}
