#include "app/vxQtMailboxPump.h"

#include <QMetaObject>
#include <QPointer>
#include <QtDebug>
#include <exception>

TvxQtMailboxPump::TvxQtMailboxPump(QObject* parent) : QObject(parent), FMailbox(CurrentMailbox()) {
  // The hook runs on the worker; a queued invocation is Qt's thread-safe way onto this thread.
  SetWakeHook(FMailbox,
              [this] { QMetaObject::invokeMethod(this, &TvxQtMailboxPump::Pump, Qt::QueuedConnection); });
}

TvxQtMailboxPump::~TvxQtMailboxPump() {
  SetWakeHook(FMailbox, {});
  ProcessMessages();
}

void TvxQtMailboxPump::Pump() {
  try {
    ProcessMessages();
  } catch (const std::exception& e) {
    // A posted call has no one to report to; sent calls carry their errors back themselves.
    qWarning() << "unhandled error in a posted call:" << e.what();
  }
}
