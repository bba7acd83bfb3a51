// Errors are values: an operation that can fail returns an Error (or a Result<T>)
// carrying its fixed text. A default Error means success.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

class Error {
 public:
  Error() noexcept = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit Error(const char* text) : Error(std::string(text)) {}

  // True when this is a failure, as in `if (err) return err;`.
  explicit operator bool() const noexcept { return text_ != nullptr; }
  bool ok() const noexcept { return text_ == nullptr; }
  const std::string& text() const noexcept {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  // Errors created once (an error set) compare equal to their copies; others by text.
  friend bool operator==(const Error& a, const Error& b) noexcept {
    if (a.text_ == b.text_) return true;
    if (!a.text_ || !b.text_) return false;
    return *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    if (!error_) error_ = Error("unknown error");
  }

  bool ok() const noexcept { return value_.has_value(); }
  const Error& error() const noexcept { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// nlohmann-json's parse errors quote the bytes last read ("...; last read: '<bytes>'"),
// which on outside input can be a token or a secret. The text before that quote, for every
// decoder error that can reach a log line or a caller.
inline std::string WithoutJSONInputQuote(std::string_view what) {
  return std::string(what.substr(0, what.find("; last read:")));
}

}  // namespace korva
