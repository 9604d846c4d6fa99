// The three worker threads of the resident agent. Each is a plain loop that
// reads the shutdown flag, calls its server operations and sleeps; the
// operations log their own outcomes and give the loop nothing back.
//
//   heartbeat worker        at once, then every 30 s; flag read after the call
//   policy-and-whitelist    after 10 s, then every 300 s; flag read after the sleep
//   update worker           after 30 s, then every 300 s; flag read after the sleep
//
// The sleeps are relative and follow the calls, so a slow request delays the
// rest of that worker's schedule; a sleep that a stop cuts short ends the
// worker at once, without another call. No exception leaves a worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/shutdown.hpp"
#include "comm/communicator.hpp"

namespace veltra {

/// How a worker waits between cycles: false when a stop cut the wait short,
/// which ends the worker at once. The run mode's sleeps on the shutdown
/// flag; tests drive the schedule with their own.
using Sleep = std::function<bool(std::chrono::seconds)>;

/// The loops above, each on the thread that calls it: blocks in its
/// requests and sleeps, and returns once the flag is read set or a sleep was
/// cut short.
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
