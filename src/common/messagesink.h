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

namespace lum {

class MessageSink : public std::streambuf {
 public:
  explicit MessageSink(std::ostream& target) : target_(&target) {}
  void forwardTo(std::ostream& target) { target_ = &target; }
  void collect() { target_ = nullptr; }
  const std::string& text() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }
  // Drops the collected text from `pos` on.
  void truncate(std::size_t pos) { buf_.resize(std::min(pos, buf_.size())); }
  // Puts `s` into the collected text at `pos` (a size() read while collecting).
  void insert(std::size_t pos, std::string_view s) { buf_.insert(pos, s); }

  // Collects while it lives; a sink that was forwarding forwards what was collected
  // meanwhile when it ends, and forwards again.
  class Hold {
   public:
    explicit Hold(MessageSink& s) : s_(s), target_(s.target_), from_(s.buf_.size()) { s.collect(); }
    ~Hold() {
      if (target_ == nullptr) return;
      target_->write(s_.buf_.data() + from_, static_cast<std::streamsize>(s_.buf_.size() - from_));
      s_.buf_.resize(from_);
      s_.target_ = target_;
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
};

} // namespace lum
