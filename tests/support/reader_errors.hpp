// The form of the JSON reader's errors, as the agent's protocol gives them:
// an oracle for the tests and the reader's fuzz target, written apart from
// the reader itself. Pure; needs nothing of the test framework.
#pragma once

#include <string_view>

namespace veltra::test {

/// Whether `message` has the form of a JSON reader's error: one of its
/// descriptions, then " at line <L> column <C>" with two decimal numbers.
bool is_json_reader_error(std::string_view message);

}  // namespace veltra::test
