// Quorvane Hub (demo): shows the arguments it was started with and appends them to
// "$HOME/Library/Logs/Quorvane Hub.log", one header line with the time and the process id,
// then one line per argument. It keeps running like any application until it is closed or
// receives SIGTERM, which quits it cleanly. Without a display it runs on Qt's offscreen
// platform, so it still logs and waits.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  int saved = errno;
  if (write(g_signalPipe[1], &byte, 1) < 0) { /* the pipe is full: a quit is pending */ }
  errno = saved;
}

// One argument per line: a backslash is doubled and a line break is written as \n, so
// every argument stays on its own line.
std::string LogLine(const std::string& arg) {
  std::string out;
  for (char c : arg) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

void AppendToLog(const std::vector<std::string>& args) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return;
  std::filesystem::path folder = std::filesystem::path(home) / "Library" / "Logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream log(folder / "Quorvane Hub.log", std::ios::app);
  if (!log) {
    std::fprintf(stderr, "Quorvane Hub: cannot write its log in %s\n", folder.c_str());
    return;
  }
  log << QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() << " Quorvane Hub["
      << getpid() << "] started with " << args.size() << " argument"
      << (args.size() == 1 ? "" : "s") << "\n";
  for (const std::string& arg : args) log << LogLine(arg) << "\n";
  log.flush();
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as launched, before Qt takes its own options out of argv.
  std::vector<std::string> args(argv + 1, argv + argc);
  AppendToLog(args);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorvane Hub");
  QSocketNotifier quitNotifier(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, [] {
    char buffer[16];
    while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    QApplication::quit();
  });

  QWidget window;
  window.setWindowTitle("Quorvane Hub");
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(args.empty() ? QString("Started without arguments.")
                                            : QString("Started with these arguments:"),
                               &window));
  auto* list = new QListWidget(&window);
  list->setObjectName("arguments");
  for (const std::string& arg : args) list->addItem(QString::fromStdString(arg));
  layout->addWidget(list);
  window.resize(420, 260);
  window.show();

  int status = app.exec();
  close(g_signalPipe[0]);
  close(g_signalPipe[1]);
  return status;
}
