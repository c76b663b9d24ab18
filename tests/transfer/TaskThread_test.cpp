// Worker and task threads: counting from creation to destruction, the idle event, self-freeing and owned
// threads, the thread-status line, errors in the work, the stop request, and the idle wait of ControlWaitIdle.
#include "transfer/TaskThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "core/Globals.h"
#include "core/Log.h"
#include "support/TestMainDir.h"
#include "transfer/IdleWait.h"

namespace tolvane {
namespace {

constexpr int kLongMs = 30000;  // bound of every wait below; never reached when the code is right

class TaskThread : public ::testing::Test {
 protected:
  void SetUp() override {
    StopRequest = false;
    EvtIsIdle.Set();
    ASSERT_EQ(ActiveTaskCount(), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitForAllThreads(kLongMs));
    StopRequest = false;
  }
  test::TTestMainDir dir_;
};

// A task that logs its start, waits for the gate and then does what the test asked for.
class TGateTask : public TTaskThread {
 public:
  enum class TEnd { Normal, Throw, SleepUntilStopped };
  TGateTask(std::shared_future<void> gate, std::atomic<int>* destroyed, TEnd end = TEnd::Normal)
      : TTaskThread("{gate task}"), gate_(std::move(gate)), destroyed_(destroyed), end_(end) {}
  ~TGateTask() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  std::string statusSeen;  // read by an owner after WaitFor
  bool slept = true;

 protected:
  void Execute() override {
    LogStart();
    for (const auto& [name, text] : ThreadStatusSnapshot())
      if (name == ThreadIdHex()) statusSeen = text;
    gate_.wait();
    if (end_ == TEnd::Throw) throw std::runtime_error("boom");
    if (end_ == TEnd::SleepUntilStopped) slept = SleepUnlessStopped(10 * kLongMs);
    LogEnd();
  }

 private:
  std::shared_future<void> gate_;
  std::atomic<int>* destroyed_;
  TEnd end_;
};

TEST_F(TaskThread, CountedFromCreationUntilTheLastTaskIsGone) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> destroyed{0};
  const int32_t recountBefore = OutboxRecount();

  auto* first = new TGateTask(gate, &destroyed);
  // Not started yet, and already a task: the system is busy and the idle event is reset.
  EXPECT_EQ(ActiveTaskCount(), 1);
  EXPECT_FALSE(SystemIsIdle());
  EXPECT_FALSE(EvtIsIdle.IsSet());
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE((new TGateTask(gate, &destroyed))->Start());
  EXPECT_EQ(ActiveTaskCount(), 2);

  open.set_value();
  ASSERT_TRUE(EvtIsIdle.Wait(kLongMs));
  EXPECT_EQ(destroyed, 2);  // both freed themselves
  EXPECT_EQ(ActiveTaskCount(), 0);
  EXPECT_TRUE(SystemIsIdle());
  EXPECT_GT(OutboxRecount(), recountBefore);
  ASSERT_TRUE(WaitForAllThreads(kLongMs));
  EXPECT_EQ(LiveThreadCount(), 0);

  const std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("} {gate task} Start\r\n"), std::string::npos);
  EXPECT_NE(log.find("} {gate task} End\r\n"), std::string::npos);
  for (const auto& entry : ThreadStatusSnapshot()) EXPECT_EQ(entry.second.find("{gate task}"), std::string::npos);
}

TEST_F(TaskThread, OwnedThreadIsKeptForItsCreator) {
  std::promise<void> open;
  open.set_value();
  std::atomic<int> destroyed{0};
  auto* task = new TGateTask(open.get_future().share(), &destroyed);
  task->SetFreeOnTerminate(false);
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(task->WaitFor(kLongMs));
  EXPECT_TRUE(task->Finished());
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(task->statusSeen, "{gate task} Start");  // its line in the thread-status list
  EXPECT_EQ(ActiveTaskCount(), 1);                   // still counted until the owner frees it
  const std::string tid = task->ThreadIdHex();
  EXPECT_FALSE(tid.empty());
  delete task;
  EXPECT_EQ(ActiveTaskCount(), 0);
  EXPECT_TRUE(EvtIsIdle.IsSet());
  for (const auto& entry : ThreadStatusSnapshot()) EXPECT_NE(entry.first, tid);
}

TEST_F(TaskThread, AnErrorInTheWorkIsLoggedAndTheTaskStillEnds) {
  std::promise<void> open;
  open.set_value();
  std::atomic<int> destroyed{0};
  ASSERT_TRUE((new TGateTask(open.get_future().share(), &destroyed, TGateTask::TEnd::Throw))->Start());
  ASSERT_TRUE(WaitForAllThreads(kLongMs));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(ActiveTaskCount(), 0);
  EXPECT_NE(dir_.ReadLog().find("{gate task} Execute.Exception: boom"), std::string::npos);
}

TEST_F(TaskThread, StopRequestAndTerminateEndAWaitingTask) {
  std::promise<void> open;
  open.set_value();
  std::shared_future<void> gate = open.get_future().share();
  auto* a = new TGateTask(gate, nullptr, TGateTask::TEnd::SleepUntilStopped);
  a->SetFreeOnTerminate(false);
  ASSERT_TRUE(a->Start());
  EXPECT_FALSE(a->WaitFor(50));  // still sleeping
  a->Terminate();                // this thread only
  ASSERT_TRUE(a->WaitFor(kLongMs));
  EXPECT_FALSE(a->slept);
  delete a;

  std::atomic<int> destroyed{0};
  ASSERT_TRUE((new TGateTask(gate, &destroyed, TGateTask::TEnd::SleepUntilStopped))->Start());
  ASSERT_TRUE((new TGateTask(gate, &destroyed, TGateTask::TEnd::SleepUntilStopped))->Start());
  EXPECT_FALSE(WaitForAllThreads(50));
  StopRequest = true;  // every task
  ASSERT_TRUE(WaitForAllThreads(kLongMs));
  EXPECT_EQ(destroyed, 2);
  EXPECT_TRUE(SystemIsIdle());
}

// ControlWaitIdle's wait with a clock the test moves: the result is whether the last check found the system
// idle; the time-out and the stop request are checked after each 100 ms step.
TEST_F(TaskThread, IdleWaitStepsTimeOutAndStop) {
  int64_t now = 1000;
  auto clock = [&now] { return now; };
  {
    TIdleWait idle(0, clock);
    EXPECT_EQ(idle.Poll(), std::optional<bool>(true));  // nothing runs
  }
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto* task = new TGateTask(gate, nullptr);  // counted, not started: busy
  {
    TIdleWait wait250(250, clock);
    std::optional<bool> r;
    int polls = 0;
    for (; polls < 10 && !(r = wait250.Poll()); ++polls) now += 100;
    EXPECT_EQ(r, std::optional<bool>(false));
    EXPECT_EQ(polls, 3);  // 100, 200, 300 ms counted: the third step reaches 250
  }
  {
    TIdleWait forever(0, clock);
    for (int i = 0; i < 50; ++i) {
      now += 100;
      ASSERT_FALSE(forever.Poll().has_value());
    }
    now += 30;
    StopRequest = true;
    EXPECT_FALSE(forever.Poll().has_value());  // between steps nothing but the idle test
    now += 70;
    EXPECT_EQ(forever.Poll(), std::optional<bool>(false));
    StopRequest = false;
  }
  {
    TIdleWait untilIdle(0, clock);
    EXPECT_FALSE(untilIdle.Poll().has_value());
    ASSERT_TRUE(task->Start());
    open.set_value();
    ASSERT_TRUE(EvtIsIdle.Wait(kLongMs));
    EXPECT_EQ(untilIdle.Poll(), std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace tolvane
