// The three worker threads of the resident agent. Each is a plain loop that
// reads the shutdown flag, calls its server operations and sleeps; the
// operations log their own outcomes and give the loop nothing back.
//
//   heartbeat worker        at once, then every 30 s; flag read after the call
//   policy-and-whitelist    after 10 s, then every 300 s; flag read after the sleep
//   update worker           after 30 s, then every 300 s; flag read after the sleep
//
// The sleeps are relative and follow the calls, so a slow request delays the
// rest of that worker's schedule. No exception leaves a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "comm/communicator.hpp"

namespace veltra {

/// How a worker waits between cycles; tests drive the schedule with their own.
using Sleep = std::function<void(std::chrono::seconds)>;

/// The real relative sleep.
void sleep_for(std::chrono::seconds duration);

using ShutdownFlag = std::atomic<bool>;

void heartbeat_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                      const Sleep& sleep);
void policy_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                   const Sleep& sleep);
void update_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                   const Sleep& sleep);

/// Starts the three workers in that order, each detached with its own shared
/// references. Throws std::system_error when a thread cannot be started.
void start_workers(const std::shared_ptr<Communicator>& comm,
                   const std::shared_ptr<ShutdownFlag>& shutdown, const Sleep& sleep);

}  // namespace veltra
