// Fuzz target: ReplyHeadReader on the head of a reply from the server, cut
// into lines at each "\n" (a "\r" before it dropped) as curl passes them.
#include "http/reply_head.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  veltra::HttpReply head;
  veltra::ReplyHeadReader reader(head);
  bool taken = true;
  while (taken && !input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    taken = reader.take(line);
  }

  const std::string& failure = reader.failure();
  if (taken != failure.empty()) std::abort();
  if (!failure.empty()) {
    // The quoted line is cut short and holds printable ASCII only.
    if (failure.size() > 140) std::abort();
    for (const char c : failure) {
      if (c < 0x20 || c >= 0x7f) std::abort();
    }
    return 0;
  }
  if (!reader.expects_status_line() && (head.status < 100 || head.status > 999)) std::abort();
  if (reader.done() && head.status < 200) std::abort();
  if (head.location && !head.location->empty() &&
      (std::string_view(" \t").find(head.location->front()) != std::string_view::npos ||
       std::string_view(" \t").find(head.location->back()) != std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
