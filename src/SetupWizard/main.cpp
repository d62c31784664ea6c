// SetupWizard: the installer wizard's entry.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "AppDelegate.h"
#include "Application.h"
#include "Unattended.h"
#include "platform/Bundle.h"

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
  // Left to itself Qt takes Wayland whenever WAYLAND_DISPLAY is set, whatever DISPLAY says.
  if (name.empty() && IsSet("WAYLAND_DISPLAY")) return true;
  if (name.empty() || name.starts_with("xcb")) {
    if (!IsSet("DISPLAY")) return false;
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

// The command line. Every argument is one of the options below; anything else is a usage
// error, and nothing is started.
constexpr const char* kUsage =
    "Usage: SetupWizard [--unattended [--no-launch]]\n"
    "       SetupWizard --help | --version\n";

constexpr const char* kHelp =
    "Without options, opens the setup window.\n"
    "\n"
    "  --unattended  install without a window or a question: the same steps as the window,\n"
    "                then start Quorvane Hub. Needs no display. As a normal user the\n"
    "                administrator rights are asked for as in the window (an authentication\n"
    "                agent or a terminal is needed); as root the installation runs directly.\n"
    "  --no-launch   with --unattended: everything but starting Quorvane Hub\n"
    "  --help        print this help and exit\n"
    "  --version     print the version of this SetupWizard and exit\n"
    "\n"
    "Exit status of --unattended: 0 installed (or nothing to do) and started as asked,\n"
    "1 the installation failed, 2 bad usage, 3 administrator rights refused or dismissed.\n"
    "The last line on standard error says the outcome in words.\n";

struct CommandLine {
  bool help = false;
  bool version = false;
  bool unattended = false;
  bool noLaunch = false;
  std::string error;  // non-empty: bad usage
};

CommandLine ParseCommandLine(int argc, char* argv[]) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      cl.help = true;
    } else if (arg == "--version") {
      cl.version = true;
    } else if (arg == "--unattended") {
      cl.unattended = true;
    } else if (arg == "--no-launch") {
      cl.noLaunch = true;
    } else if (cl.error.empty()) {
      cl.error = (arg.starts_with("-") ? "unknown option " : "unexpected argument ") +
                 std::string(arg);
    }
  }
  if (cl.error.empty() && cl.noLaunch && !cl.unattended && !cl.help && !cl.version)
    cl.error = "--no-launch is only meaningful with --unattended";
  return cl;
}

// The bundle's CFBundleShortVersionString, else the build's own version.
std::string Version() {
  if (const auto bundle = platform::Bundle::Main()) {
    if (auto v = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"); v && !v->empty())
      return *v;
  }
  return SW_VERSION;
}

}  // namespace

int main(int argc, char* argv[]) {
  const CommandLine cl = ParseCommandLine(argc, argv);
  if (!cl.error.empty()) {
    std::fprintf(stderr, "SetupWizard: %s\n%sTry 'SetupWizard --help' for more.\n",
                 cl.error.c_str(), kUsage);
    return Unattended::kUsage;
  }
  if (cl.help) {
    std::fprintf(stdout, "%s\n%s", kUsage, kHelp);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (cl.version) {
    std::fprintf(stdout, "SetupWizard %s\n", Version().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Qt gets no option of the caller's; an unattended run uses the offscreen platform (no
  // display), which the programs it starts do not inherit.
  char platformOption[] = "-platform";
  char offscreen[] = "offscreen";
  char* qtArgv[] = {argv[0], platformOption, offscreen, nullptr};
  int qtArgc = cl.unattended ? 3 : 1;
  std::unique_ptr<Unattended> unattended;
  if (cl.unattended) unattended = std::make_unique<Unattended>(!cl.noLaunch);

  if (!unattended && !DisplayAvailable()) {
    std::fprintf(stderr,
                 "SetupWizard: cannot open a display (set DISPLAY to a running X server, or "
                 "WAYLAND_DISPLAY)\n");
    return 1;
  }
  RuntimeFolder runtimeFolder;
  QApplication qt(qtArgc, qtArgv);
  // Qt has taken its runtime folder; the programs the wizard starts outlive it and must not
  // inherit a folder that goes away at exit.
  runtimeFolder.forgetInEnvironment();
  // The delegate does not end the program when its last window closes; the window's close
  // box asks for termination itself.
  QApplication::setQuitOnLastWindowClosed(false);

  Application app;
  AppDelegate delegate(app);
  delegate.setUnattended(unattended.get());
  WatchQuitSignals(app);
  QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
  int status = QApplication::exec();
  if (unattended) status = unattended->finish(status);

  if (delegate.reportsUnfinished()) {
    // A report is still on its way: end now, without waiting for it in any destructor.
    std::fflush(nullptr);
    runtimeFolder.remove();
    std::_Exit(status);
  }
  return status;
}
