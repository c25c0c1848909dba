// Small helpers shared by the flags unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"

namespace quillora::flagstest {

// The error text of a failed result, or a marker that makes an expectation on it fail.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error().message();
}

// A case whose Want is either a value or, when Err is not empty, the exact error text.
template <class T>
void expectResult(const Result<T>& got, const T& want, const std::string& err) {
  if (!err.empty()) {
    EXPECT_EQ(errorText(got), err);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
}

}  // namespace quillora::flagstest
