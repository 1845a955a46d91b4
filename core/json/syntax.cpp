// The JSON grammar checked in one pass, the open arrays and objects kept on
// a stack of their own so that no nesting runs out of the call stack.
#include "core/json/syntax.hpp"

#include <string>

namespace cv::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  bool document() {
    skip_space();
    if (!value()) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  // One value and, for arrays and objects, everything up to their end.
  bool value() {
    for (;;) {
      if (!scalar_or_open()) return false;
      // After a value: close what ends here, or go on to the next member.
      for (;;) {
        if (open_.empty()) return true;
        skip_space();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_++];
        if (c == ',') {
          skip_space();
          if (open_.back() == '{' && !member_key()) return false;
          break;
        }
        if (c != (open_.back() == '[' ? ']' : '}')) return false;
        open_.pop_back();
      }
    }
  }

  // A scalar, or arrays and objects opened up to their first scalar (or an
  // empty one whole).
  bool scalar_or_open() {
    for (;;) {
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      if (c == '[' || c == '{') {
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == (c == '[' ? ']' : '}')) {
          ++at_;
          return true;
        }
        open_.push_back(c);
        if (c == '{' && !member_key()) return false;
        continue;
      }
      if (c == '"') return string();
      if (c == '-' || is_digit(c)) return number();
      return word("true") || word("false") || word("null");
    }
  }

  // A key and its colon, white space before and after.
  bool member_key() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"' || !string()) return false;
    skip_space();
    if (at_ >= text_.size() || text_[at_] != ':') return false;
    ++at_;
    return true;
  }

  bool string() {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (at_ >= text_.size() || !is_hex(text_[at_])) return false;
          ++at_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    if (text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      digits();
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  // One digit or more.
  bool digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ > from;
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // '[' or '{' for each array and object open around the position.
  std::string open_;
};

}  // namespace

bool is_json_text(std::string_view text) { return Checker(text).document(); }

}  // namespace cv::json
