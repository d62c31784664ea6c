// The baseline of the start-up measure: a bare Qt program that loads a window layout with
// QUiLoader and shows it, and does nothing else.
//
//   bare-ui-window LAYOUT.ui
#include <QApplication>
#include <QFile>
#include <QUiLoader>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare-ui-window LAYOUT.ui\n");
    return 2;
  }
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) return 2;
  QUiLoader loader;
  QWidget* window = loader.load(&file, nullptr);
  if (window == nullptr) return 2;
  window->setWindowTitle("Bare Setup");
  window->show();
  const int status = QApplication::exec();
  delete window;
  return status;
}
