/*
 * Produces a body from one position, index_ and done_, which copying and direct sending share, so
 * a caller can switch between them at any point.
 */
#include "http/body_plan.h"

#include <algorithm>

namespace kelloma {

void BodyPlan::addText(std::string text) { pieces_.push_back({std::move(text)}); }

void BodyPlan::addSlice(int64_t offset, int64_t length) { pieces_.push_back({"", offset, length}); }

uint64_t BodyPlan::total() const {
  uint64_t n = 0;
  for (const auto& p : pieces_) n += static_cast<uint64_t>(p.size());
  return n;
}

// A piece of size zero counts as finished at once, so next does not return 0 for it and end the
// body early.
bool BodyPlan::skipFinished() {
  while (index_ < pieces_.size() && done_ >= pieces_[index_].size()) {
    ++index_;
    done_ = 0;
  }
  return index_ < pieces_.size();
}

size_t BodyPlan::next(char* buf, size_t cap) {
  if (!skipFinished()) return 0;
  const Piece& p = pieces_[index_];
  size_t want = static_cast<size_t>(std::min<int64_t>(p.size() - done_, static_cast<int64_t>(cap)));
  if (p.length < 0) {
    std::copy_n(p.text.data() + done_, want, buf);
    done_ += static_cast<int64_t>(want);
    return want;
  }
  auto n = file_->readAt(static_cast<uint64_t>(p.offset + done_), buf, want);
  if (!n || *n == 0) return 0;  // the file shrank or failed: cut the reply short
  // A read may give less than asked; the next call goes on from there.
  done_ += static_cast<int64_t>(*n);
  return *n;
}

// Nothing also means that a text piece comes next, which next has to copy. The slice is not
// consumed: offset 100, length 50 is given again until sent(20) makes it 120 and 30.
std::optional<BodyPlan::Slice> BodyPlan::nextSlice() {
  if (!skipFinished() || pieces_[index_].length < 0) return std::nullopt;
  const Piece& p = pieces_[index_];
  return Slice{static_cast<uint64_t>(p.offset + done_), static_cast<uint64_t>(p.length - done_)};
}

void BodyPlan::sent(uint64_t n) { done_ += static_cast<int64_t>(n); }

}  // namespace kelloma
