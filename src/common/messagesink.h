// Where a line of processing's messages go: straight on to a stream, or collected in
// a buffer that is handed on later, with text that was produced elsewhere (on
// another thread) put in at the place it belongs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ios>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace lum {

class MessageSink : public std::streambuf {
 public:
  explicit MessageSink(std::ostream& target) : target_(&target) {}
  void forwardTo(std::ostream& target) { target_ = &target; }
  void collect() { target_ = nullptr; }
  const std::string& text() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }

  // Marks: places in the collected text that keep their place among it. A mark is
  // made at the end of the text (mark() returns its number, counting up); text put in
  // at a mark goes after the text put in at that mark before, and before every later
  // mark's place, which moves on by it.
  std::size_t mark() {
    marks_.push_back(buf_.size());
    return firstMark_ + marks_.size() - 1;
  }
  // Puts `s` into the collected text at mark m.
  void insertAt(std::size_t m, std::string_view s) {
    const std::size_t i = m - firstMark_;
    buf_.insert(marks_[i], s);
    for (std::size_t k = i + 1; k < marks_.size(); ++k) marks_[k] += s.size();
  }
  // Drops the collected text from mark m on (later marks stand at its end).
  void truncateAt(std::size_t m) {
    const std::size_t pos = marks_[m - firstMark_];
    buf_.resize(std::min(pos, buf_.size()));
    for (std::size_t& k : marks_) k = std::min(k, buf_.size());
  }

  // Collects while it lives; a sink that was forwarding forwards what was collected
  // meanwhile when it ends, and forwards again. A hold inside another does nothing.
  class Hold {
   public:
    explicit Hold(MessageSink& s) : s_(s), target_(s.target_), from_(s.buf_.size()) { s.collect(); }
    // Forwards what was collected before mark m (a mark made while holding) and
    // forgets the marks before it; a hold inside another forwards nothing.
    void releaseTo(std::size_t m) {
      if (target_ == nullptr) return;
      const std::size_t i = m - s_.firstMark_;
      const std::size_t pos = s_.marks_[i];
      target_->write(s_.buf_.data() + from_, static_cast<std::streamsize>(pos - from_));
      s_.buf_.erase(from_, pos - from_);
      s_.marks_.erase(s_.marks_.begin(), s_.marks_.begin() + static_cast<std::ptrdiff_t>(i));
      s_.firstMark_ = m;
      for (std::size_t& k : s_.marks_) k -= pos - from_;
    }
    ~Hold() {
      if (target_ == nullptr) return;
      target_->write(s_.buf_.data() + from_, static_cast<std::streamsize>(s_.buf_.size() - from_));
      s_.buf_.resize(from_);
      s_.target_ = target_;
      s_.firstMark_ += s_.marks_.size();  // every mark was made while holding
      s_.marks_.clear();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MessageSink& s_;
    std::ostream* target_;
    std::size_t from_;
  };

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (target_ == nullptr) {
      buf_.append(s, static_cast<std::size_t>(n));
      return n;
    }
    target_->write(s, n);
    return target_->good() ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::ostream* target_;
  std::string buf_;
  std::vector<std::size_t> marks_;  // places of marks firstMark_, firstMark_ + 1, ...
  std::size_t firstMark_ = 0;
};

} // namespace lum
