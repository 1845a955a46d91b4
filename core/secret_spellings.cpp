#include "core/secret_spellings.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include <unicode/uchar.h>

#include "core/utf8.hpp"

namespace cv {

PatternAutomaton::PatternAutomaton(std::span<const std::string> patterns) {
  // A trie first, each node's edges in a map while it grows.
  struct Building {
    std::vector<std::pair<unsigned char, std::uint32_t>> edges;
    std::vector<std::uint32_t> outputs;
  };
  std::vector<Building> trie(1);
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::string& pattern = patterns[p];
    lengths_.push_back(pattern.size());
    if (pattern.empty()) continue;
    ++patterns_;
    longest_ = std::max(longest_, pattern.size());
    shortest_ = shortest_ == 0 ? pattern.size() : std::min(shortest_, pattern.size());
    std::uint32_t state = 0;
    for (const char c : pattern) {
      const auto byte = static_cast<unsigned char>(c);
      auto& edges = trie[state].edges;
      auto it = std::find_if(edges.begin(), edges.end(), [&](const auto& e) { return e.first == byte; });
      if (it != edges.end()) {
        state = it->second;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(trie.size());
      trie[state].edges.emplace_back(byte, next);
      trie.emplace_back();
      state = next;
    }
    trie[state].outputs.push_back(static_cast<std::uint32_t>(p));
  }
  nodes_.resize(trie.size());
  for (std::size_t s = 0; s < trie.size(); ++s) {
    auto& edges = trie[s].edges;
    std::sort(edges.begin(), edges.end());
    nodes_[s].first_edge = static_cast<std::uint32_t>(edges_.size());
    nodes_[s].edges = static_cast<std::uint32_t>(edges.size());
    edges_.insert(edges_.end(), edges.begin(), edges.end());
    nodes_[s].first_output = static_cast<std::uint32_t>(output_patterns_.size());
    nodes_[s].outputs = static_cast<std::uint32_t>(trie[s].outputs.size());
    output_patterns_.insert(output_patterns_.end(), trie[s].outputs.begin(), trie[s].outputs.end());
  }
  // Fail links breadth first: a node's link is found from its parent's.
  std::deque<std::uint32_t> queue;
  for (std::uint32_t k = 0; k < nodes_[0].edges; ++k) queue.push_back(edges_[nodes_[0].first_edge + k].second);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (std::uint32_t k = 0; k < nodes_[s].edges; ++k) {
      const auto [byte, child] = edges_[nodes_[s].first_edge + k];
      std::uint32_t fail = nodes_[s].fail;
      std::uint32_t link = 0;
      while (true) {
        const Node& f = nodes_[fail];
        const auto begin = edges_.begin() + f.first_edge;
        const auto end = begin + f.edges;
        const auto it = std::lower_bound(begin, end, std::pair<unsigned char, std::uint32_t>{byte, 0});
        if (it != end && it->first == byte && it->second != child) {
          link = it->second;
          break;
        }
        if (fail == 0) break;
        fail = f.fail;
      }
      nodes_[child].fail = link;
      nodes_[child].output_link = nodes_[link].outputs ? link : nodes_[link].output_link;
      queue.push_back(child);
    }
  }
  // Every state's next state for each class of bytes, breadth first, so a
  // step is one look-up: the bytes no pattern holds are one class.
  for (const auto& [byte, next] : edges_) {
    if (byte_class_[byte] == 0) byte_class_[byte] = static_cast<std::uint16_t>(++classes_);
  }
  ++classes_;
  table_.assign(nodes_.size() * classes_, 0);
  std::vector<std::uint32_t> order{0};
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t s = order[k];
    std::uint32_t* row = &table_[static_cast<std::size_t>(s) * classes_];
    if (s != 0) {
      const std::uint32_t* fail_row = &table_[static_cast<std::size_t>(nodes_[s].fail) * classes_];
      std::copy(fail_row, fail_row + classes_, row);
    }
    for (std::uint32_t e = 0; e < nodes_[s].edges; ++e) {
      const auto [byte, child] = edges_[nodes_[s].first_edge + e];
      row[byte_class_[byte]] = child;
      order.push_back(child);
    }
  }
}

void PatternAutomaton::each_match(std::string_view text,
                                  const std::function<void(std::size_t, std::size_t, std::size_t)>& visit,
                                  bool overlapping) const {
  if (patterns_ == 0) return;
  std::vector<std::size_t> last_end(lengths_.size(), 0);
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (state == 0 && shortest_ > 1) {
      // From the start state, no match ends before a byte that no pattern
      // holds within the shortest pattern's length, nor holds that byte:
      // the scan goes on after it, in the start state again.
      if (text.size() - i < shortest_) break;
      std::size_t last = i + shortest_ - 1;
      while (last > i && byte_class_[static_cast<unsigned char>(text[last])] != 0) --last;
      if (byte_class_[static_cast<unsigned char>(text[last])] == 0) {
        i = last;
        continue;
      }
    }
    state = step(state, static_cast<unsigned char>(text[i]));
    if (!has_output(state)) continue;
    each_output(state, [&](std::uint32_t p) {
      const std::size_t begin = i + 1 - length_of(p);
      if (!overlapping && begin < last_end[p]) return;
      last_end[p] = i + 1;
      visit(p, begin, i + 1);
    });
  }
}

namespace {

// The code point at `at` and the length of its UTF-8; a byte that starts no
// well-formed sequence stands for itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  const Utf8Lead info = utf8_lead(lead);
  if (info.length == 0 || at + info.length > text.size()) return {lead, 1};
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < info.lower || second > info.upper) return {lead, 1};
  char32_t cp = lead & (0xFF >> (info.length + 1));
  for (std::size_t k = 1; k < info.length; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0) != 0x80) return {lead, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, info.length};
}

// Appends the folded form of the character `cp` (a byte standing for itself
// when `raw`).
void append_folded(std::string& out, char32_t cp, bool raw) {
  if (raw) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
  } else if (cp == 0xDF || cp == 0x1E9E) {
    out += "ss";
  } else {
    append_utf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
  }
}

template <class Visit>
void fold_each(std::string_view text, Visit&& visit) {
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    if (const auto b = static_cast<unsigned char>(text[at]); b < 0x80) {
      visit(static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b), at, at + 1);
      ++at;
      continue;
    }
    const auto [cp, length] = code_point_at(text, at);
    piece.clear();
    append_folded(piece, cp, length == 1 && cp >= 0x80);
    for (const char c : piece) visit(static_cast<unsigned char>(c), at, at + length);
    at += length;
  }
}

// The characters of `text`, each as its bytes.
std::vector<std::string_view> characters_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = code_point_at(text, at).second;
    out.push_back(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& characters, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t k = from; k < from + count; ++k) out += characters[k];
  return out;
}

// Windows-1252's characters for the bytes 0x80 to 0x9F (0 where it has none
// and Latin-1's control character stands).
constexpr char32_t kWindows1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string misread(std::string_view text, bool windows) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    if (windows && b >= 0x80 && b < 0xA0 && kWindows1252[b - 0x80] != 0) cp = kWindows1252[b - 0x80];
    append_utf8(out, cp);
  }
  return out;
}


}  // namespace

std::vector<std::string> sent_forms(std::string_view secret) {
  std::vector<std::string> out;
  if (std::all_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return out;
  const auto add = [&](std::string form) {
    if (form != secret && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  if (!is_valid_utf8(secret)) {
    add(misread(secret, false));
    add(misread(secret, true));
    return out;
  }
  for (const bool windows : {false, true}) {
    std::string bytes;
    bool fits = true;
    for (std::size_t at = 0; at < secret.size() && fits;) {
      const auto [cp, length] = code_point_at(secret, at);
      at += length;
      if (cp < 0x100) {
        bytes.push_back(static_cast<char>(cp));
        continue;
      }
      const char32_t* found = windows ? std::find(std::begin(kWindows1252), std::end(kWindows1252), cp)
                                      : std::end(kWindows1252);
      fits = found != std::end(kWindows1252);
      if (fits) bytes.push_back(static_cast<char>(0x80 + (found - std::begin(kWindows1252))));
    }
    if (fits) add(std::move(bytes));
  }
  return out;
}

std::string folded(std::string_view text) {
  std::string out;
  fold_each(text, [&](unsigned char c, std::size_t, std::size_t) { out.push_back(static_cast<char>(c)); });
  return out;
}

// The spellings of each secret. A secret's head counts where an echo ends
// it: at a cut's mark ("...", "…") from 5 characters on, since a server
// that cuts a quoted text short shows what fits; or as the whole of a
// quoted text from 10 characters on (or all but the last of a shorter
// secret of 7 or more), as a server quotes a value it was given cut short;
// a shorter head, or one inside other words, is too often an ordinary word. A
// piece from anywhere in a secret of 16 characters or more counts from half
// its length, and never under 10 characters: a common word is seldom that
// long, and what shows half a long secret shows too much of it.
SecretSpellings::SecretSpellings(std::span<const std::string> whole, std::span<const std::string> cut) {
  constexpr std::size_t kLeastCutHead = 5;
  constexpr std::size_t kLeastPiecedSecret = 16;
  constexpr std::size_t kLeastPiece = 10;
  // Longer ones are matched whole only: the pieces grow with the square.
  constexpr std::size_t kMostPiecedCharacters = 256;
  std::vector<std::string> patterns;
  const auto add = [&](std::string pattern, Kind kind, std::size_t characters, std::size_t of) {
    if (pattern.size() < 3) return;
    patterns.push_back(folded(pattern));
    spellings_.push_back({kind, static_cast<std::uint32_t>(characters), static_cast<std::uint32_t>(of)});
  };
  for (const std::string& secret : whole) {
    if (secret.size() < 3) continue;
    const std::vector<std::string_view> characters = characters_of(secret);
    const std::size_t n = characters.size();
    add(secret, Kind::whole, n, n);
    std::string reversed;
    for (std::size_t k = n; k-- > 0;) reversed += characters[k];
    if (folded(reversed) != folded(secret)) add(reversed, Kind::whole, n, n);
    if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      add(misread(secret, false), Kind::whole, n, n);
      if (misread(secret, true) != misread(secret, false)) add(misread(secret, true), Kind::whole, n, n);
    }
  }
  for (const std::string& secret : cut) {
    if (secret.size() < 3) continue;
    const std::vector<std::string_view> characters = characters_of(secret);
    const std::size_t n = characters.size();
    if (n > kMostPiecedCharacters) continue;
    for (std::size_t size = kLeastCutHead; size < n; ++size) add(joined(characters, 0, size), Kind::head, size, n);
    if (n < kLeastPiecedSecret) continue;
    pieced_.push_back(folded(secret));
    const std::size_t piece = std::max(kLeastPiece, (n + 1) / 2);
    for (std::size_t from = 1; from + piece <= n; ++from) add(joined(characters, from, piece), Kind::piece, piece, n);
  }
  automaton_ = std::make_unique<PatternAutomaton>(patterns);
}

namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a server cut what it showed.
bool cut_mark_before(std::string_view text, std::size_t at) {
  const std::string_view head = text.substr(0, at);
  return head.ends_with("...") || head.ends_with("\xE2\x80\xA6");
}
bool cut_mark_after(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  return rest.starts_with("...") || rest.starts_with("\xE2\x80\xA6");
}

// A plain number, or words of letters with one '-', '_' or space between two.
bool plain_number_or_words(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  bool letter_before = false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (!letter_before || (c != '-' && c != '_' && c != ' '))) return false;
    letter_before = letter;
  }
  return letter_before;
}

}  // namespace

bool SecretSpellings::ordinary_piece(std::string_view text, std::size_t begin, std::size_t end) const {
  // A byte past ASCII may be a letter of a longer word.
  const auto word_byte = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return ascii_alnum(b) || b == '_' || b >= 0x80;
  };
  if ((begin > 0 && word_byte(text[begin - 1])) || (end < text.size() && word_byte(text[end]))) return false;
  if (cut_mark_before(text, begin) || cut_mark_after(text, end)) return false;
  const std::string_view stretch = text.substr(begin, end - begin);
  if (!plain_number_or_words(stretch)) return false;
  // Whole words of the secret, none cut through, and the rest of the
  // secret nowhere in the text: with it the text may spell the secret
  // whole ('cv-pw-' || 2128418300).
  const std::string folded_stretch = folded(stretch);
  std::optional<std::string> folded_text;
  const auto rest_in_text = [&](std::string_view rest) {
    const std::size_t first = rest.find_first_not_of(" -_.:;,/|+");
    const std::size_t last = rest.find_last_not_of(" -_.:;,/|+");
    if (first == std::string_view::npos) return false;
    if (!folded_text) folded_text = folded(text);
    return folded_text->find(rest.substr(first, last - first + 1)) != std::string::npos;
  };
  for (const std::string& secret : pieced_) {
    for (std::size_t at = secret.find(folded_stretch); at != std::string::npos;
         at = secret.find(folded_stretch, at + 1)) {
      const std::size_t after = at + folded_stretch.size();
      const bool starts_word = at == 0 || !ascii_alnum(static_cast<unsigned char>(secret[at - 1]));
      const bool ends_word = after == secret.size() || !ascii_alnum(static_cast<unsigned char>(secret[after]));
      if (!starts_word || !ends_word) continue;
      const std::string_view whole(secret);
      if (rest_in_text(whole.substr(0, at)) || rest_in_text(whole.substr(after))) return false;
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::size_t, std::size_t>> SecretSpellings::find(std::string_view text, bool cut,
                                                                       bool ordinary_pieces_stay) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  if (automaton_->empty()) return out;
  std::vector<std::size_t> last_end(spellings_.size(), 0);
  // Where each of the last folded bytes' characters starts in `text`.
  std::size_t ring = 1;
  while (ring < automaton_->longest() + 1) ring <<= 1;
  std::vector<std::size_t> starts(ring, 0);
  std::size_t fed = 0;
  std::uint32_t state = 0;
  fold_each(text, [&](unsigned char byte, std::size_t begin, std::size_t end) {
    starts[fed & (ring - 1)] = begin;
    ++fed;
    state = automaton_->step(state, byte);
    if (!automaton_->has_output(state)) return;
    automaton_->each_output(state, [&](std::uint32_t p) {
      const Spelling& s = spellings_[p];
      if ((s.kind != Kind::whole) != cut) return;
      const std::size_t length = automaton_->length_of(p);
      const std::size_t from = starts[(fed - length) & (ring - 1)];
      if (from < last_end[p]) return;
      if (s.kind == Kind::head && !cut_mark_after(text, end)) {
        // Without a cut's mark, only as the whole of a quoted text.
        const bool quoted = from > 0 && end < text.size() && text[from - 1] == text[end] &&
                            (text[end] == '"' || text[end] == '\'' || text[end] == '`');
        const std::size_t least = std::max<std::size_t>(6, std::min<std::size_t>(10, s.secret_characters - 1));
        if (!quoted || s.characters < least || s.secret_characters < 7) return;
      }
      last_end[p] = end;
      (s.kind == Kind::piece ? pieces : out).emplace_back(from, end);
    });
  });
  // Pieces that overlap or touch are one stretch of the text, judged whole.
  std::sort(pieces.begin(), pieces.end());
  for (std::size_t first = 0; first < pieces.size();) {
    std::size_t last = first + 1;
    std::size_t end = pieces[first].second;
    while (last < pieces.size() && pieces[last].first <= end) end = std::max(end, pieces[last++].second);
    if (!ordinary_pieces_stay || !ordinary_piece(text, pieces[first].first, end)) {
      out.insert(out.end(), pieces.begin() + static_cast<std::ptrdiff_t>(first),
                 pieces.begin() + static_cast<std::ptrdiff_t>(last));
    }
    first = last;
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A few sets kept, the latest first: a session's secrets are the same from
// one text to the next, and a script's values differ per statement.
template <class T, class Build>
std::shared_ptr<const T> cached(std::string key, Build&& build) {
  // Never destroyed: a detached thread (a kill sent in the background) may
  // mask an error while the program's statics are torn down.
  static auto* mutex = new std::mutex;
  static auto* kept = new std::list<std::pair<std::string, std::shared_ptr<const T>>>;
  constexpr std::size_t kKept = 32;
  {
    std::lock_guard lock(*mutex);
    for (auto it = kept->begin(); it != kept->end(); ++it) {
      if (it->first != key) continue;
      kept->splice(kept->begin(), *kept, it);
      return kept->front().second;
    }
  }
  std::shared_ptr<const T> made = build();
  std::lock_guard lock(*mutex);
  kept->emplace_front(std::move(key), made);
  if (kept->size() > kKept) kept->pop_back();
  return made;
}

}  // namespace

std::string key_of(std::span<const std::string> parts) {
  std::string key;
  for (const std::string& part : parts) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

std::shared_ptr<const SecretSpellings> secret_spellings_of(std::span<const std::string> whole,
                                                           std::span<const std::string> cut) {
  return cached<SecretSpellings>(key_of(whole) + "\n" + key_of(cut),
                                 [&] { return std::make_shared<const SecretSpellings>(whole, cut); });
}

std::shared_ptr<const PatternAutomaton> automaton_for(std::string key,
                                                     const std::function<std::vector<std::string>()>& patterns) {
  return cached<PatternAutomaton>(std::move(key), [&] { return std::make_shared<const PatternAutomaton>(patterns()); });
}

}  // namespace cv
