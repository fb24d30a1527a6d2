#include "devices/QZ_Tty.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

bool QZ_TtyCallNotApplicable(int code) { return code == ENOTTY || code == EINVAL || code == ENOTSUP; }

int QZ_OpenCounterTty(const std::string& path, int& error, TQZ_TtyStep& failedAt) {
  failedAt = TQZ_TtyStep::Open;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  auto fail = [&](int code, TQZ_TtyStep step) {
    error = code;
    failedAt = step;
    ::close(fd);
    return -1;
  };
  if (!::isatty(fd)) return fail(ENOTTY, TQZ_TtyStep::Open);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno, TQZ_TtyStep::Open);
  if (::ioctl(fd, TIOCEXCL) != 0 && !QZ_TtyCallNotApplicable(errno)) return fail(errno, TQZ_TtyStep::Open);

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(errno, TQZ_TtyStep::GetSettings);
  ::cfmakeraw(&tio);  // binary: no echo, no line editing, no character translation
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
  tio.c_cc[VMIN] = 0;  // the time limits are the callers' polls
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B115200);  // a virtual port ignores it; B0 would drop DTR
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(errno, TQZ_TtyStep::SetSettings);
  // Bytes the line kept from before this opening belong to no frame of ours:
  // an old acknowledgement read as the answer to a new frame would cost a report.
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}
