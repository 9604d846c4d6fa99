#include "devserver/options.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace veltra::devserver {
namespace {

// Accepts `text` only when the number fills it completely: "80x" stops at the x and is refused.
// std::from_chars skips no leading space and takes no plus sign, and it reports overflow as an
// error.
std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t low,
                                          std::int64_t high) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

/// One "--name value" or "--name=value" pair, taken apart.
struct Argument {
  std::string name;
  // Nothing when there was no "=", but an empty string for "--host=". parse_options() takes the
  // next argument only in the first case.
  std::optional<std::string> inline_value;
};

// Splits at the first "=", so "--task-type=a=b" gives the value "a=b". Text without leading dashes
// stays whole.
Argument split_argument(const std::string& arg) {
  const std::size_t equals = arg.find('=');
  if (arg.rfind("--", 0) != 0 || equals == std::string::npos) return {arg, std::nullopt};
  return {arg.substr(0, equals), arg.substr(equals + 1)};
}

Result<std::int64_t> integer_option(const std::string& name, const std::string& value,
                                    std::int64_t low, std::int64_t high) {
  if (const auto number = parse_integer(value, low, high)) return *number;
  return Error{name + " wants a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not \"" + value + "\""};
}

/// Stores `value` for the option `name`; an error when the value does not fit.
Result<void> apply(Options& options, const std::string& name, const std::string& value) {
  if (name == "--host") {
    if (value.empty()) return Error{"--host wants an address"};
    options.host = value;
  } else if (name == "--port") {
    const auto port = integer_option(name, value, 0, 65535);
    if (!port) return Error{port.error()};
    options.port = static_cast<int>(port.value());
  } else if (name == "--task-every") {
    const auto every = integer_option(name, value, 0, INT64_MAX);
    if (!every) return Error{every.error()};
    options.task_every = every.value();
  } else if (name == "--task-type") {
    options.task_type = value;
  } else if (name == "--policy-code") {
    const auto code = integer_option(name, value, INT64_MIN, INT64_MAX);
    if (!code) return Error{code.error()};
    options.policy_code = code.value();
  } else {
    return Error{"unknown argument \"" + name + "\""};
  }
  return {};
}

bool takes_value(const std::string& name) {
  for (const char* known : {"--host", "--port", "--task-every", "--task-type", "--policy-code"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Argument arg = split_argument(args[i]);
    // A flag with a value, such as "--help=1", matches neither flag branch and ends as an unknown
    // argument. --help does not stop the loop, so a bad argument after it is still an error.
    if (!arg.inline_value && (arg.name == "--help" || arg.name == "-h")) {
      options.help = true;
    } else if (!arg.inline_value && arg.name == "--has-update") {
      options.has_update = true;
    } else if (takes_value(arg.name)) {
      if (!arg.inline_value && i + 1 == args.size()) return Error{arg.name + " wants a value"};
      // The next argument is taken whatever it looks like: in "--port --help" the value is
      // "--help", which is then refused as a number. The increment keeps it from being read as an
      // option.
      const std::string value = arg.inline_value ? *arg.inline_value : args[++i];
      if (const auto applied = apply(options, arg.name, value); !applied) {
        return Error{applied.error()};
      }
    } else {
      return Error{"unknown argument \"" + args[i] + "\""};
    }
  }
  return options;
}

// The defaults are written out here by hand and have to follow those in Options.
std::string usage() {
  return "usage: veltra-devserver [options]\n"
         "\n"
         "A management server for trying the agent out on this machine. It answers\n"
         "the agent's five requests below /maker/veltra/ and prints one line per request.\n"
         "\n"
         "  --host ADDRESS      address to listen on (default 127.0.0.1)\n"
         "  --port N            port to listen on, 0 for any free one (default 8000)\n"
         "  --task-every N      hand out a task on every Nth heartbeat, 0 for never\n"
         "                      (default 2)\n"
         "  --task-type TYPE    type of the tasks handed out (default probe)\n"
         "  --policy-code N     \"code\" of the policy reply (default 200)\n"
         "  --has-update        announce a newer client to the update check\n"
         "  -h, --help          print this text\n"
         "\n"
         "Ends on SIGINT or SIGTERM with exit status 0.\n";
}

}  // namespace veltra::devserver
