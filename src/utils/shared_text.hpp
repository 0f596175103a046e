#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morvane {

// A text that is only read once written, held by every reader that needs it
// (a request body: the request, the transfer that sends it, the turn that
// keeps it) instead of copied to each. Empty when none was set.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  const std::shared_ptr<const std::string>& shared() const noexcept { return text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace morvane
