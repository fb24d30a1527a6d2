/*
 * Keeps the system from idling or sleeping by holding a systemd-logind inhibitor lock, taken over
 * the system D-Bus. Acquire asks for the lock and keeps its descriptor; Release or the destructor
 * closes it and so ends the lock. Each call returns a status message and never throws.
 */
#include "ui/main/App_SleepInhibitor.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QVariant>

#include <fcntl.h>

namespace {

// A bus that does not answer must not hold up the start.
constexpr int kCallTimeoutMs = 2000;

}  // namespace

TSleepInhibitor::~TSleepInhibitor() { Release(); }

std::string TSleepInhibitor::Acquire(const std::string& who, const std::string& why) {
  // A second Acquire keeps the lock already held, so no descriptor is leaked.
  if (FFd >= 0) return "sleep inhibitor already held";
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return "no system bus: the system is not kept awake";
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  // Inhibit takes what, who, why and mode in this order; "block" holds the operations off until
  // the lock closes.
  call << QStringLiteral("idle:sleep") << QString::fromStdString(who) << QString::fromStdString(why)
       << QStringLiteral("block");
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return "systemd-logind inhibitor not available: " + reply.errorMessage().toStdString();
  const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
  if (!fd.isValid()) return "systemd-logind inhibitor not available: no lock handed out";
  // The reply's descriptor closes with it; the lock lives as long as our copy.
  FFd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (FFd < 0) return "systemd-logind inhibitor not available: descriptor not kept";
  return "systemd-logind idle and sleep inhibitor held";
}

std::string TSleepInhibitor::Release() {
  if (FFd < 0) return "no sleep inhibitor held";
  ::close(FFd);
  // Marks the lock as released, so a second Release or the destructor does not close the
  // descriptor again.
  FFd = -1;
  return "systemd-logind inhibitor released";
}
