// Entry point of the native test binary: GoogleTest with a time limit per test.
//
// A watchdog thread is armed when a test starts and disarmed when it ends. A
// test still running at its deadline is named on stderr and the whole run
// stops with exit status 124: a hang fails the suite instead of stalling it.
// The limit is TESSARK_TEST_TIMEOUT seconds (default 120), multiplied by
// TESSARK_TEST_TIMEOUT_SCALE (the sanitizer and stress runs are slower).
//
// TESSARK_TEST_HANG=1 adds a test that never ends, to see the limit at work:
//   TESSARK_TEST_HANG=1 TESSARK_TEST_TIMEOUT=2 ./tessark_tests --gtest_filter='TimeLimit.*'
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kTimeoutExitStatus = 124; // as timeout(1)

// A positive number from the environment, or `fallback`.
double env_seconds(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value > 0)) {
    std::fprintf(stderr, "%s=%s is not a positive number; using %g\n", name, text, fallback);
    return fallback;
  }
  return value;
}

class TimeLimit : public ::testing::EmptyTestEventListener {
public:
  explicit TimeLimit(Seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~TimeLimit() override { stop(); }

  void OnTestStart(const ::testing::TestInfo& test) override {
    const std::lock_guard lock(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit_);
    armed_ = true;
    wake_.notify_one();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::lock_guard lock(mutex_);
    armed_ = false;
    wake_.notify_one();
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override { stop(); }

private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        wake_.wait(lock);
      } else if (Clock::now() < deadline_) {
        wake_.wait_until(lock, deadline_);
      } else {
        std::fprintf(stderr,
                     "\n[  TIMEOUT ] %s is still running after %.0f s "
                     "(TESSARK_TEST_TIMEOUT); stopping the run\n",
                     name_.c_str(), limit_.count());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kTimeoutExitStatus);
      }
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  const Seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string name_;
  Clock::time_point deadline_{};
  bool armed_ = false;
  bool stopping_ = false;
  std::thread thread_; // last: starts once the members above exist
};

class HangsUntilStopped : public ::testing::Test {
  void TestBody() override {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

} // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("TESSARK_TEST_HANG")) {
    ::testing::RegisterTest("TimeLimit", "HangsUntilStopped", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new HangsUntilStopped; });
  }
  const double limit =
      env_seconds("TESSARK_TEST_TIMEOUT", 120) * env_seconds("TESSARK_TEST_TIMEOUT_SCALE", 1);
  // The listener list owns the watchdog.
  ::testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit(Seconds(limit)));
  return RUN_ALL_TESTS();
}
