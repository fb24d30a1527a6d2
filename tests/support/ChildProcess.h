#pragma once
// Programs that tests run as a user would: a child process with its output
// on a pipe, its standard error collected, and its end waited for with a
// time-out (then it is killed); and a pipe read to its end on a thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel_test {

inline std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A program with standard output on a descriptor of the test's choice;
// standard error is collected, and the end is waited for with a time-out.
class TChildProcess {
 public:
  TChildProcess(const std::string& program, const std::vector<std::string>& args, int outFd) {
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    FPid = fork();
    if (FPid == 0) {
      dup2(outFd, 1);
      dup2(err[1], 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    FErrReader = std::thread([this, fd = err[0]] {
      FErr = Slurp(fd);
      close(fd);
    });
    FWaiter = std::thread([this] {
      int st = 0;
      waitpid(FPid, &st, 0);
      std::lock_guard<std::mutex> g(FLock);
      FStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      FEnded = true;
      FEnd.notify_all();
    });
  }
  ~TChildProcess() { Wait(std::chrono::seconds(0)); }

  void Signal(int sig) { kill(FPid, sig); }

  // The exit status (128 + the signal that ended it); -1 when it had not ended
  // within `limit`: it is then killed.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!FWaiter.joinable()) return FStatus;
    bool inTime;
    {
      std::unique_lock<std::mutex> g(FLock);
      inTime = FEnd.wait_for(g, limit, [&] { return FEnded; });
    }
    if (!inTime) kill(FPid, SIGKILL);
    FWaiter.join();
    FErrReader.join();
    return inTime ? FStatus : -1;
  }
  // After Wait.
  const std::string& Err() const { return FErr; }

 private:
  pid_t FPid = -1;
  std::mutex FLock;
  std::condition_variable FEnd;
  bool FEnded = false;
  int FStatus = -1;
  std::string FErr;
  std::thread FErrReader, FWaiter;
};

// Reads a pipe to its end on a thread of its own; the test waits for what it needs.
class TPipeReader {
 public:
  explicit TPipeReader(int fd) : FFd(fd) {
    FThread = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(FFd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> g(FLock);
        FText.append(buf, static_cast<size_t>(n));
        FGrew.notify_all();
      }
    });
  }
  ~TPipeReader() { Join(); }
  // True once the text holds `s`; false after 30 seconds without.
  bool WaitFor(const std::string& s) {
    std::unique_lock<std::mutex> g(FLock);
    return FGrew.wait_for(g, std::chrono::seconds(30), [&] { return FText.find(s) != std::string::npos; });
  }
  // What has come so far.
  std::string Text() {
    std::lock_guard<std::mutex> g(FLock);
    return FText;
  }
  // All of it, once the writer has closed the pipe.
  std::string Join() {
    if (FThread.joinable()) FThread.join();
    close(FFd);
    FFd = -1;
    return FText;
  }

 private:
  int FFd;
  std::mutex FLock;
  std::condition_variable FGrew;
  std::string FText;
  std::thread FThread;
};


// A program whose standard output the test reads as it comes.
class TReadProcess {
 public:
  TReadProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    FProcess = std::make_unique<TChildProcess>(program, args, out[1]);
    close(out[1]);
    FOut = std::make_unique<TPipeReader>(out[0]);
  }

  // The first line of standard output without its line end; empty when none
  // came within the reader's wait.
  std::string FirstLine() {
    if (!FOut->WaitFor("\n")) return {};
    const std::string text = FOut->Text();
    return text.substr(0, text.find('\n'));
  }
  TPipeReader& Output() { return *FOut; }
  void Signal(int sig) { FProcess->Signal(sig); }
  // The exit status (see TChildProcess::Wait); then Output().Join() has all of it.
  int Wait(std::chrono::seconds limit) { return FProcess->Wait(limit); }
  const std::string& Err() const { return FProcess->Err(); }

 private:
  std::unique_ptr<TChildProcess> FProcess;
  std::unique_ptr<TPipeReader> FOut;
};

}  // namespace vel_test
