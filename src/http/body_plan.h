// A reply body made of literal texts and slices of one open file (the parts of a multiple-range
// reply, or a single range). It is produced by copying, piece by piece, or its file slices are
// sent by the server straight from the file, the plan keeping count of what has gone either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace kelloma {

class BodyPlan {
 public:
  explicit BodyPlan(std::shared_ptr<const ReadOnlyFile> file) : file_(std::move(file)) {}

  void addText(std::string text);
  void addSlice(int64_t offset, int64_t length);
  // The length of the whole body.
  uint64_t total() const;

  // Copies the next bytes of the body into buf (at most cap); 0 at its end, or when the file
  // ended early or failed, which cuts the reply short.
  size_t next(char* buf, size_t cap);

  // Where the body goes on, when a slice of the file comes next (finished pieces skipped).
  struct Slice {
    uint64_t offset = 0;
    uint64_t length = 0;  // of the slice, from offset
  };
  std::optional<Slice> nextSlice();
  // Counts n bytes of the slice nextSlice gave as sent.
  void sent(uint64_t n);

  const ReadOnlyFile& file() const { return *file_; }

 private:
  struct Piece {
    std::string text;  // used when length < 0
    int64_t offset = 0;
    int64_t length = -1;
    int64_t size() const { return length < 0 ? static_cast<int64_t>(text.size()) : length; }
  };
  // Moves past finished pieces; false at the end of the body.
  bool skipFinished();

  std::shared_ptr<const ReadOnlyFile> file_;
  std::vector<Piece> pieces_;
  size_t index_ = 0;
  int64_t done_ = 0;  // bytes of the current piece already produced
};

// A reply's stream that produces a plan's bytes by copying. The server, finding one in a reply,
// sends the plan's file slices straight from the file instead and copies only the rest.
struct BodyPlanStream {
  std::shared_ptr<BodyPlan> plan;
  size_t operator()(char* buf, size_t cap) const { return plan->next(buf, cap); }
};

}  // namespace kelloma
