#pragma once
// Runs the GUI thread's mailbox from Qt's event loop: whenever a worker sends or posts a call
// to this thread, a queued invocation makes the event loop run it. No polling, no blocking.

#include "base/vxMessages.h"

#include <QObject>

class TvxQtMailboxPump : public QObject {
  Q_OBJECT
public:
  // Binds the calling thread's mailbox; create it on the GUI thread.
  explicit TvxQtMailboxPump(QObject* parent = nullptr);
  ~TvxQtMailboxPump() override;

private:
  void Pump();

  TMailboxHandle FMailbox;
};
