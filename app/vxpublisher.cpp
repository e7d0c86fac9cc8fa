// The publisher window's program.
#include "app/main.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  application.setApplicationName("vxpublisher");
  application.setOrganizationName("vxpublisher");
  // The form is constructed after application and, as a later local, destroyed before it.
  TForm1 form;
  form.show();
  return application.exec();
}
