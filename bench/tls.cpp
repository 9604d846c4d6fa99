/*
 * Creates the certificates, then makes this process trust their authority; returned failures and
 * standard exceptions alike become the reason string.
 */
#include "tls.hpp"

#include <exception>

namespace veltra::bench {

std::variant<std::shared_ptr<const BenchTls>, std::string> BenchTls::make() {
  try {
    // Plain new, since std::make_shared cannot call the private constructor.
    std::shared_ptr<BenchTls> tls(new BenchTls);
    const test::TrustedCa trusted(tls->ca_, tls->folder_.path(), "", {.system_roots = true});
    if (const auto failure = trusted.enter()) return *failure;
    return std::shared_ptr<const BenchTls>(std::move(tls));
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

}  // namespace veltra::bench
