// The publisher window's program.
#include "app/main.h"

#include <QApplication>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // Answered before Qt starts, so it works without a display.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("vxpublisher " VX_VERSION);
    return 0;
  }
  QApplication application(argc, argv);
  application.setApplicationName("vxpublisher");
  application.setOrganizationName("vxpublisher");
  TForm1 form;
  form.show();
  return application.exec();
}
