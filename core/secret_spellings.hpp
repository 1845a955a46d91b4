// One pass over a text for many spellings of a session's saved secrets: a
// multi-pattern automaton (Aho-Corasick) built once for a set of secrets,
// so that masking costs the same few passes however many spellings a long
// secret has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

// An automaton over bytes for a fixed set of patterns. Immutable once built,
// so one may be shared by threads.
class PatternAutomaton {
 public:
  explicit PatternAutomaton(std::span<const std::string> patterns);

  std::size_t longest() const { return longest_; }
  bool empty() const { return patterns_ == 0; }
  std::size_t length_of(std::size_t pattern) const { return lengths_[pattern]; }

  // The state after `byte` from `state` (0 is the start).
  std::uint32_t step(std::uint32_t state, unsigned char byte) const {
    return table_[static_cast<std::size_t>(state) * classes_ + byte_class_[byte]];
  }
  bool has_output(std::uint32_t state) const { return nodes_[state].outputs != 0 || nodes_[state].output_link != 0; }
  // The patterns that end where `state` is reached: `visit(pattern)` each.
  template <class Visit>
  void each_output(std::uint32_t state, Visit&& visit) const {
    for (std::uint32_t s = nodes_[state].outputs ? state : nodes_[state].output_link; s != 0;
         s = nodes_[s].output_link) {
      for (std::uint32_t k = nodes_[s].first_output; k < nodes_[s].first_output + nodes_[s].outputs; ++k) {
        visit(output_patterns_[k]);
      }
    }
  }

  // Every match of a pattern in `text`, as bytes: `visit(pattern, begin, end)`;
  // a pattern's copies that overlap an earlier one of its own are left out
  // unless `overlapping`.
  void each_match(std::string_view text, const std::function<void(std::size_t, std::size_t, std::size_t)>& visit,
                  bool overlapping = false) const;

 private:
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edges = 0;
    std::uint32_t fail = 0;
    std::uint32_t output_link = 0;  // the next state down the fail chain with outputs
    std::uint32_t first_output = 0;
    std::uint32_t outputs = 0;
  };
  std::vector<Node> nodes_;
  std::vector<std::pair<unsigned char, std::uint32_t>> edges_;  // sorted by byte within a node
  std::vector<std::uint32_t> output_patterns_;
  std::array<std::uint16_t, 256> byte_class_{};
  std::size_t classes_ = 0;
  std::vector<std::uint32_t> table_;
  std::vector<std::size_t> lengths_;
  std::size_t longest_ = 0;
  std::size_t shortest_ = 0;
  std::size_t patterns_ = 0;
};

// The bytes a client may send for `secret` other than its own: a UTF-8
// text in Latin-1, or in Windows-1252 where it holds a character that only
// that has (as an Authorization: Basic header's user:password is often
// sent); bytes that are no UTF-8 read as Latin-1 or Windows-1252 and sent
// as UTF-8. Empty for an ASCII secret.
std::vector<std::string> sent_forms(std::string_view secret);

// `text` with its letter case folded (Unicode's simple folding, ß and ẞ as
// "ss"), as the spellings below are compared.
std::string folded(std::string_view text);

// Where the spellings of a set of secrets other than their own bytes stand
// in `text`: each secret and its reversal in any letter case (as an echo
// that changes the case of some letters shows it), its UTF-8 read as
// Latin-1 or Windows-1252 and written again as UTF-8, a head of it that an
// echo cut short, and a long secret's pieces. Built once per set.
class SecretSpellings {
 public:
  // `whole`: the secrets whose whole spellings count; `cut`: those whose
  // heads and pieces count too (what a reply may show of an API key, its
  // id, is no secret of its own).
  SecretSpellings(std::span<const std::string> whole, std::span<const std::string> cut);
  // The stretches of `text` that are such a spelling: the whole ones, or
  // with `cut` the heads and pieces. Sorted; a spelling's copies that
  // overlap each other count once, from the first ("aaaaa" holds "aaa" once).
  // With `ordinary_pieces_stay` (the text holds no whole copy), pieces that
  // read as ordinary text are left out: a stretch standing alone, cut by no
  // server, that is whole words of a secret and a plain number or words
  // of letters ("2128418300" or "test-password" of "cv-ssh-test-password").
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text, bool cut,
                                                        bool ordinary_pieces_stay = false) const;

 private:
  enum class Kind : std::uint8_t { whole, head, piece };
  struct Spelling {
    Kind kind;
    std::uint32_t characters;  // of the secret it is a head of
    std::uint32_t secret_characters;
  };
  // Whether the stretch of `text` from `begin` to `end` is such ordinary text.
  bool ordinary_piece(std::string_view text, std::size_t begin, std::size_t end) const;

  std::vector<Spelling> spellings_;
  std::vector<std::string> pieced_;  // the secrets cut into pieces, folded
  std::unique_ptr<PatternAutomaton> automaton_;
};

// The SecretSpellings of `secrets`, built once and kept for the next texts
// of the same secrets (a session masks every statement and error with its
// own).
std::shared_ptr<const SecretSpellings> secret_spellings_of(std::span<const std::string> whole,
                                                           std::span<const std::string> cut);

// The automaton of the patterns `patterns()` gives, built once for `key`
// (what the patterns are made from) and kept the same way.
std::shared_ptr<const PatternAutomaton> automaton_for(std::string key,
                                                     const std::function<std::vector<std::string>()>& patterns);
// `secrets` as one key for automaton_for.
std::string key_of(std::span<const std::string> secrets);

}  // namespace cv
