// The structure checks refuse every length that runs past its bytes, and
// nesting past the bound, before anything walks the bytes.
#include "engines/mongodb/bson_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engines/mongodb/bson_convert.hpp"

namespace cv::mongodb {
namespace {

using Bytes = std::string;

// The argument is 64 bits wide so that sizes, negative lengths and flags all go through one
// helper. The cast to unsigned wraps modulo 2^32: -5 becomes 0xFFFFFFFB and is written FB FF FF
// FF, which is how a negative length gets into the cases.
Bytes le32(std::int64_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return Bytes{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
               static_cast<char>(v >> 24)};
}

// A document around `elements`, its length right.
Bytes doc(const Bytes& elements) { return le32(static_cast<std::int64_t>(elements.size()) + 5) + elements + '\0'; }
// The key is one letter and its NUL, so an element costs three bytes besides its value. The value
// goes in as given, with no length added, which lets a case cut it short or leave it out.
Bytes el(char type, const Bytes& value) { return Bytes(1, type) + "k" + '\0' + value; }
// The length counts the NUL but not itself: str("f") is 02 00 00 00, 'f', 00, six bytes in all.
Bytes str(const Bytes& text) { return le32(static_cast<std::int64_t>(text.size()) + 1) + text + '\0'; }

// The span borrows the bytes. A temporary passed here lives until the end of the full expression,
// long enough for a call that takes the span as its argument, but the span must not be kept in a
// variable beyond that.
std::span<const std::uint8_t> span_of(const Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// The innermost document ends up at depth `levels`, the outermost being depth 0, so 200 lands
// exactly on kMaxBsonDepth and 201 is one past it. A level adds eight bytes: five for the
// document, three for the element that holds it.
Bytes nested(int levels) {
  Bytes d = doc("");
  for (int i = 0; i < levels; ++i) d = doc(el(0x03, d));
  return d;
}

// `good` is what bson_well_formed must answer for the bytes standing alone. The name also serves
// as a key: the batch test further down picks one case out by it.
struct DocumentCase {
  const char* name;
  Bytes bytes;
  bool good;
};

// Two tests share these cases, one checking them alone and one inside a reply. Zero bytes are
// added as characters, since a string made from a plain literal would end at its first NUL.
std::vector<DocumentCase> document_cases() {
  BsonPtr every = to_bson([] {
    Document scope;
    scope.append("x", std::int32_t{1});
    Document d;
    // The explicit length 3 keeps the NUL in the middle, so a string holding one must count as
    // well formed.
    d.append("s", std::string("a\0b", 3));
    d.append("a", Array{std::int32_t{1}, Array{}});
    d.append("r", Regex{"a", "i"});
    d.append("c", CodeWithScope{"g()", scope});
    // Subtype 2 is the old binary form, which carries a second length inside the first. The bad
    // case for it below declares six bytes outside, which leaves two after the inner length, while
    // the inner length claims nine.
    d.append("b", Binary{2, "xyz"});
    d.append("t", true);
    d.append("p", DbPointer{"c", ObjectId{}});
    d.append("m", Decimal128{1, 2});
    return d;
  }());
  // Copied by length, because the encoding is full of zero bytes.
  const Bytes every_bytes(reinterpret_cast<const char*>(bson_get_data(every.get())), every.get()->len);
  // Six bytes of string and five of empty scope make 11. The total that precedes them counts its
  // own four bytes too, so 15 is right, and the case that adds five instead declares 16.
  const Bytes code_w_scope = str("f") + doc("");
  return {
      {"empty document", doc(""), true},
      {"every kind of value", every_bytes, true},
      {"200 levels deep", nested(200), true},
      {"201 levels deep", nested(201), false},
      {"no bytes", "", false},
      {"length past the bytes", le32(6) + Bytes(1, '\0'), false},
      {"length short of the bytes", le32(5) + Bytes(2, '\0'), false},
      {"no terminator", le32(5) + "\x01", false},
      {"a negative length", le32(-5) + Bytes(1, '\0'), false},
      {"string of length 0", doc(el(0x02, le32(0))), false},
      {"string past its document", doc(el(0x02, le32(100) + "ab" + '\0')), false},
      {"string without its NUL", doc(el(0x02, le32(2) + "ab")), false},
      {"nested document past its parent", doc(el(0x03, le32(100) + Bytes(1, '\0'))), false},
      {"binary of negative length", doc(el(0x05, le32(-1) + Bytes(1, '\0'))), false},
      {"binary past its document", doc(el(0x05, le32(1000) + Bytes(1, '\0') + "ab")), false},
      {"old binary whose inner length disagrees", doc(el(0x05, le32(6) + "\x02" + le32(9) + "ab")), false},
      {"boolean neither 0 nor 1", doc(el(0x08, "\x02")), false},
      {"unknown type", doc(el(0x14, "")), false},
      {"key without its NUL", le32(7) + "\x0a" "kk", false},
      {"int32 cut short", doc(el(0x10, "ab")), false},
      {"code with scope whose total disagrees",
       doc(el(0x0F, le32(static_cast<std::int64_t>(code_w_scope.size()) + 5) + code_w_scope)), false},
      {"code with scope whose total is right",
       doc(el(0x0F, le32(static_cast<std::int64_t>(code_w_scope.size()) + 4) + code_w_scope)), true},
      {"regex without its options", doc(el(0x0B, Bytes("a") + '\0')), false},
  };
}

// EXPECT lets the loop go on after a failure, and the trace names the case that failed.
TEST(BsonCheck, DocumentsAreCheckedAgainstTheirBytes) {
  for (const DocumentCase& c : document_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bson_well_formed(span_of(c.bytes)), c.good);
  }
}

// `body` is the size without the 16 header bytes, which are added here. The message has id 7 and
// answers request 3, so the watch tests that feed op_msg must first write a request with id 3.
Bytes header(std::size_t body, std::int32_t op) {
  return le32(static_cast<std::int64_t>(body) + 16) + le32(7) + le32(3) + le32(op);
}
// The caller supplies the kind byte of each section: 0 before a body document, 1 before a document
// sequence.
Bytes op_msg(const Bytes& after_flags, std::uint32_t flags = 0) {
  const Bytes body = le32(flags) + after_flags;
  return header(body.size(), 2013) + body;
}
// The count of documents is fixed at 1 whatever is passed, so an empty argument makes a reply that
// promises a document and brings none.
Bytes op_reply(const Bytes& documents) {
  const Bytes body = le32(0) + le32(0) + le32(0) + le32(0) + le32(1) + documents;
  return header(body.size(), 1) + body;
}

TEST(BsonCheck, ServerMessagesAreCheckedWhole) {
  const Bytes ok = doc(el(0x01, Bytes(8, '\0')));
  // The size counts itself, the name with its NUL and both documents: 4 + 2 + 32 = 38. The kind
  // byte stands outside it and is added by the cases.
  const Bytes sequence = le32(static_cast<std::int64_t>(4 + 2 + ok.size() * 2)) + "d" + '\0' + ok + ok;
  Bytes bad_bson = ok;
  // The last byte is the document's terminator; its length still agrees.
  bad_bson.back() = '\x01';
  struct Case {
    const char* name;
    Bytes message;
    bool good;
  };
  // The checksum case carries four zero bytes rather than a computed sum, so what it expects is
  // that room for a checksum is accounted for. In the cut sequence the declared size is right, 9
  // bytes, and the fault lies in the three bytes that stand where a document should.
  const Case cases[] = {
      {"OP_MSG with its body", op_msg(Bytes(1, '\0') + ok), true},
      {"OP_MSG with a checksum", op_msg(Bytes(1, '\0') + ok + le32(0), 1), true},
      {"OP_MSG body and a document sequence", op_msg(Bytes(1, '\0') + ok + "\x01" + sequence), true},
      {"OP_MSG whose body lost its terminator", op_msg(Bytes(1, '\0') + bad_bson), false},
      {"OP_MSG without sections", op_msg(""), false},
      {"OP_MSG starting with a sequence", op_msg("\x01" + sequence), false},
      {"OP_MSG with three sections", op_msg(Bytes(1, '\0') + ok + "\x01" + sequence + "\x01" + sequence), false},
      {"OP_MSG with an unknown section kind", op_msg(Bytes(1, '\0') + ok + "\x02"), false},
      {"OP_MSG sequence past the message",
       op_msg(Bytes(1, '\0') + ok + "\x01" + le32(1000) + "d" + '\0'), false},
      {"OP_MSG sequence whose document is cut", op_msg(Bytes(1, '\0') + ok + "\x01" + le32(4 + 2 + 3) + "d" + '\0' + "abc"),
       false},
      {"OP_MSG body shorter than its section", op_msg(Bytes(1, '\0') + ok + "x"), false},
      {"OP_REPLY with a document", op_reply(ok), true},
      {"OP_REPLY without documents", op_reply(""), false},
      {"OP_REPLY with a cut document", op_reply(ok.substr(0, 6)), false},
      {"compressed", header(9, 2012) + Bytes(9, '\0'), false},
      {"unknown operation", header(0, 2004), false},
      {"length that disagrees", le32(100) + op_reply(ok).substr(4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_message_well_formed(span_of(c.message)), c.good);
  }
}

// A cursor's documents are read without a check of their own: the check of
// the reply that brought them refuses every document bson_well_formed
// refuses, and goes three levels less deep.
TEST(BsonCheck, AReplyRefusesEveryDocumentOfItsBatchTheDocumentCheckRefuses) {
  const auto field = [](char type, const Bytes& key, const Bytes& value) { return Bytes(1, type) + key + '\0' + value; };
  for (const DocumentCase& c : document_cases()) {
    SCOPED_TRACE(c.name);
    // The case comes second, after a good document, so a check that stopped at the first would
    // fail here. A wrong length now meets the batch's bytes instead of the end: "length short of
    // the bytes" leaves a stray zero before the batch's own terminator.
    const Bytes batch = doc(field(0x03, "0", doc(field(0x10, "_id", le32(1)))) + field(0x03, "1", c.bytes));
    const Bytes cursor = doc(field(0x04, "nextBatch", batch) + field(0x12, "id", Bytes(8, '\0')));
    const Bytes reply = op_msg(Bytes(1, '\0') + doc(field(0x03, "cursor", cursor) + field(0x01, "ok", Bytes(8, '\0'))));
    // The body is depth 0, the cursor 1, the batch 2 and its documents 3, so 200 further levels
    // reach 203. The view makes this a comparison of text, not of pointers; renaming that case
    // means changing it here too.
    const bool deep = std::string_view(c.name) == "200 levels deep";
    EXPECT_EQ(server_message_well_formed(span_of(reply)), c.good && !deep);
  }
}

// A request as the client writes it: header, then (an OP_MSG's) flags.
Bytes request(std::int32_t request_id, std::int32_t op, std::uint32_t flags = 0) {
  // The same body serves for any operation, because the watch takes from a request its header and,
  // for an OP_MSG, the flags.
  const Bytes body = le32(flags) + Bytes(1, '\0') + doc(el(0x10, le32(1)));
  return le32(static_cast<std::int64_t>(body.size()) + 16) + le32(request_id) + le32(0) + le32(op) + body;
}

TEST(BsonCheck, TheWatchReadsMessagesInPiecesOfAnySize) {
  const Bytes good = op_msg(Bytes(1, '\0') + doc(el(0x10, le32(1))));
  Bytes broken = good;
  broken.back() = '\x01';
  struct Case {
    const char* name;
    Bytes stream;
    bool good;
  };
  // Feeding returns true while nothing is wrong yet, so a length of exactly 48,000,000 passes with
  // its body still to come, while one byte more is refused on the length alone.
  const Case cases[] = {
      {"the answer", good, true},
      {"the answer, then one more", good + good, false},
      {"the answer with its document's terminator lost", broken, false},
      {"a length under the header's", le32(3), false},
      {"a length of 48 MB, of which four bytes came", le32(48'000'000), true},
      {"a length past 48 MB", le32(48'000'001), false},
  };
  for (const Case& c : cases) {
    // Pieces of one size after a first one of its own: the length alone,
    // then the rest, is how libmongoc reads.
    const std::pair<std::size_t, std::size_t> splits[] = {
        {1, 1}, {3, 3}, {16, 16}, {c.stream.size(), c.stream.size()}, {4, c.stream.size()}, {20, 5}};
    // The good answer is 33 bytes, so the split {20, 5} gives pieces of 20, 5, 5 and 3. A piece
    // larger than what is left is cut by substr.
    for (const auto& [first, piece] : splits) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(first) + " then pieces of " + std::to_string(piece));
      ServerMessageWatch watch;
      watch.sent(span_of(request(3, 2013)));
      bool ok = watch.feed(span_of(c.stream.substr(0, first)));
      for (std::size_t at = first; at < c.stream.size() && ok; at += piece) {
        ok = watch.feed(span_of(c.stream.substr(at, piece)));
      }
      EXPECT_EQ(ok, c.good);
      // A refused stream stays refused.
      if (!c.good) {
        EXPECT_FALSE(watch.feed(span_of(good)));
      }
    }
  }
}

// Each reply must answer the request written last; requests are followed in
// pieces as they are written.
TEST(BsonCheck, TheWatchTakesOnlyTheAnswerToTheLastRequest) {
  const Bytes body = Bytes(1, '\0') + doc(el(0x10, le32(1)));
  auto message = [&](std::int32_t request_id, std::int32_t response_to) {
    const Bytes flags_and_body = le32(0) + body;
    return le32(static_cast<std::int64_t>(flags_and_body.size()) + 16) + le32(request_id) + le32(response_to) +
           le32(2013) + flags_and_body;
  };
  struct Case {
    const char* name;
    std::int32_t answers;
    bool good;
  };
  for (const Case& c : {Case{"the answer to the last request", 42, true}, Case{"the answer to the first", 41, false},
                        Case{"an answer to no request", 1000, false}}) {
    SCOPED_TRACE(c.name);
    ServerMessageWatch watch;
    // Writing request 42 ends the wait for 41, so an answer to 41 comes too late.
    const Bytes requests = message(41, 0) + message(42, 0);
    // Each request is 33 bytes, so the piece starting at 30 holds the last three bytes of the
    // first and the first two of the second: the watch has to find the boundary inside a piece.
    for (std::size_t at = 0; at < requests.size(); at += 5) watch.sent(span_of(requests.substr(at, 5)));
    EXPECT_EQ(watch.feed(span_of(message(7, c.answers))), c.good);
  }
}

// A message answers the request awaiting its reply, in that request's form:
// a legacy OP_REPLY once crashed the process where an OP_MSG was awaited.
// Nothing answers a request written without awaiting one (moreToCome), nor
// comes when nothing was asked, and a reply never says more replies follow.
TEST(BsonCheck, TheWatchTakesOnlyTheAwaitedAnswerInItsForm) {
  const Bytes ok = doc(el(0x10, le32(1)));
  // `flags` reaches the OP_MSG form and is ignored for OP_REPLY. Flag 2 is moreToCome.
  const auto answer = [&](std::int32_t response_to, std::int32_t op, std::uint32_t flags = 0) {
    const Bytes body = op == 1 ? le32(0) + le32(0) + le32(0) + le32(0) + le32(1) + ok
                               : le32(flags) + Bytes(1, '\0') + ok;
    return le32(static_cast<std::int64_t>(body.size()) + 16) + le32(9) + le32(response_to) + le32(op) + body;
  };
  struct Case {
    const char* name;
    Bytes requests;  // written before the answer, in pieces of three bytes
    bool awaits;     // whether they leave a request awaiting its answer
    Bytes answer;
    bool good;
  };
  const Case cases[] = {
      {"OP_MSG answering an OP_MSG", request(5, 2013), true, answer(5, 2013), true},
      {"OP_REPLY answering the handshake's OP_QUERY", request(5, 2004), true, answer(5, 1), true},
      {"OP_REPLY answering an OP_MSG", request(5, 2013), true, answer(5, 1), false},
      {"OP_MSG answering an OP_QUERY", request(5, 2004), true, answer(5, 2013), false},
      {"an answer to no request", request(5, 2013), true, answer(6, 2013), false},
      {"an answer when nothing was asked", "", false, answer(5, 2013), false},
      {"an answer to a request that awaits none", request(5, 2013, 2), false, answer(5, 2013), false},
      {"the handshake, then an OP_REPLY to the next OP_MSG", request(4, 2004) + request(5, 2013), true,
       answer(5, 1), false},
      {"a reply saying more replies follow", request(5, 2013), true, answer(5, 2013, 2), false},
      {"an answer to an unknown request", request(5, 2005), false, answer(5, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerMessageWatch watch;
    for (std::size_t at = 0; at < c.requests.size(); at += 3) watch.sent(span_of(c.requests.substr(at, 3)));
    EXPECT_EQ(watch.awaiting_reply(), c.awaits);
    EXPECT_EQ(watch.feed(span_of(c.answer)), c.good);
    // The wait is over whether the answer was taken or refused.
    EXPECT_FALSE(watch.awaiting_reply());
  }
}

// The watch says when a message stopped in its middle: a read that ends
// there loses the session.
TEST(BsonCheck, TheWatchKnowsWhenAMessageIsUnderWay) {
  const Bytes answer = op_msg(Bytes(1, '\0') + doc(el(0x10, le32(1))));
  // Both ends are included: a cut of 0 feeds nothing, and a cut at the full size feeds the whole
  // message. Neither leaves a message under way.
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    SCOPED_TRACE(cut);
    ServerMessageWatch watch;
    watch.sent(span_of(request(3, 2013)));
    ASSERT_TRUE(watch.feed(span_of(answer.substr(0, cut))));
    EXPECT_EQ(watch.mid_message(), cut > 0 && cut < answer.size());
  }
}

}  // namespace
}  // namespace cv::mongodb
