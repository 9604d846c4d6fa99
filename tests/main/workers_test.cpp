#include "main/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "kit/agent_log.hpp"
#include "support/agent_texts.hpp"
#include "support/management_server.hpp"
#include "support/test_support.hpp"
#include "support/unit_world.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::management;

// Drives a worker on the test thread: each sleep returns at once and is
// recorded; the sleep numbered `stop_at` sets the shutdown flag.
class WorkerTest : public test::UnitWorld {
 protected:
  WorkerTest() : comm_(communicator(server_.base_url())) {}

  Sleep sleep_until_stop(size_t stop_at) {
    return [this, stop_at](std::chrono::seconds duration) {
      sleeps_.push_back(duration.count());
      if (sleeps_.size() == stop_at) shutdown_->set();
      return true;  // slept in whole, the flag set at its end
    };
  }

  std::vector<std::string> endpoints() const {
    std::vector<std::string> seen;
    for (const auto& request : server_.requests()) seen.push_back(request.target);
    return seen;
  }

  HttpServer server_{management()};
  std::shared_ptr<Communicator> comm_;
  std::shared_ptr<ShutdownFlag> shutdown_ = std::make_shared<ShutdownFlag>();
  std::vector<long> sleeps_;
};

using Calls = std::vector<std::string>;
using Sleeps = std::vector<long>;
const std::string kHeartbeat = "/maker/veltra/terminalHeartbeat";
const std::string kPolicy = "/maker/veltra/terminalPullPolicy?device_id=";
const std::string kUsb = "/maker/veltra/terminalGetWhitelist?type=usb";
const std::string kApplication = "/maker/veltra/terminalGetWhitelist?type=application";
const std::string kUpdate = test::kManagementPath + test::update_check_query();

TEST_F(WorkerTest, HeartbeatAtOnceThenAfterEverySleepOfThirtySeconds) {
  heartbeat_worker(comm_, shutdown_, sleep_until_stop(2));
  // The flag is read after each heartbeat, so the sleep that set it is followed by one more.
  EXPECT_EQ(sleeps_, (Sleeps{30, 30}));
  EXPECT_EQ(endpoints(), (Calls{kHeartbeat, kHeartbeat, kHeartbeat}));
}

// Sleep 10, three requests, sleep 300, three requests, sleep 300. That third sleep sets the flag,
// which is read before the next round, so no seventh request goes out.
TEST_F(WorkerTest, PolicyThenWhitelistsAfterTenSecondsThenEveryFiveMinutes) {
  server_.reply("terminalPullPolicy", {500, "{}"});  // a failed policy still fetches whitelists
  policy_worker(comm_, shutdown_, sleep_until_stop(3));
  EXPECT_EQ(sleeps_, (Sleeps{10, 300, 300}));
  EXPECT_EQ(endpoints(), (Calls{kPolicy, kUsb, kApplication, kPolicy, kUsb, kApplication}));
}

// The second sleep sets the flag, so only the request between the two sleeps is made.
TEST_F(WorkerTest, UpdateAfterThirtySecondsThenEveryFiveMinutes) {
  update_worker(comm_, shutdown_, sleep_until_stop(2));
  EXPECT_EQ(sleeps_, (Sleeps{30, 300}));
  EXPECT_EQ(endpoints(), (Calls{kUpdate}));
}

TEST_F(WorkerTest, FlagAlreadySetLetsOnlyTheFirstHeartbeatOut) {
  shutdown_->set();
  heartbeat_worker(comm_, shutdown_, sleep_until_stop(0));
  policy_worker(comm_, shutdown_, sleep_until_stop(0));
  update_worker(comm_, shutdown_, sleep_until_stop(0));
  EXPECT_EQ(sleeps_, (Sleeps{10, 30}));
  EXPECT_EQ(endpoints(), (Calls{kHeartbeat}));
}

TEST_F(WorkerTest, ServerDownChangesNothingInTheSchedule) {
  const test::ClosedPort closed;
  comm_ = communicator(closed.url());
  heartbeat_worker(comm_, shutdown_, sleep_until_stop(3));
  EXPECT_EQ(sleeps_, (Sleeps{30, 30, 30}));
  EXPECT_EQ(test::count_of(log_text(), test::kHeartbeatFailed), 4u);
}

TEST_F(WorkerTest, StartedWorkersRunConcurrentlyOnTheirOwnThreads) {
  std::atomic<int> sleeping{0};
  // The first sleep of each thread returns at once, every later one blocks
  // until shutdown: each worker makes a fixed number of calls and then waits.
  const Sleep sleep = [&](std::chrono::seconds) {
    thread_local bool first = true;
    if (std::exchange(first, false)) return true;
    ++sleeping;
    while (!shutdown_->is_set()) std::this_thread::sleep_for(1ms);
    return false;
  };
  start_workers(comm_, shutdown_, sleep);
  ASSERT_TRUE(test::wait_until([&] { return sleeping == 3; }));
  const Calls calls = endpoints();
  shutdown_->set();
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kHeartbeat), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kUpdate), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kApplication), 1);
  // The workers hold their own references; let them finish before the fixture goes.
  ASSERT_TRUE(test::wait_until([&] { return comm_.use_count() == 1; }));
}

}  // namespace
}  // namespace veltra
