#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace sf::test {

// Whether `call` throws a RunError of `kind` whose message contains
// `message_part`; on failure, says what happened instead. Use as
// EXPECT_TRUE(test::fails_with(ErrorKind::kUsage, "--nf '0'", [&] { ... })).
template <class Call>
::testing::AssertionResult fails_with(ErrorKind kind, const std::string& message_part,
                                      Call&& call) {
  try {
    call();
  } catch (const RunError& e) {
    const std::string message = e.what();
    if (e.kind != kind)
      return ::testing::AssertionFailure()
             << "an error of another kind (" << static_cast<int>(e.kind) << "): " << message;
    if (message.find(message_part) == std::string::npos)
      return ::testing::AssertionFailure()
             << "the message '" << message << "' does not contain '" << message_part << "'";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no error was thrown (expected '" << message_part << "')";
}

}  // namespace sf::test
