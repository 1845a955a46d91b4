/*
 * Turns a pg_dump directory backup into one custom-format archive, produced piece by piece as the
 * caller reads. Opening a stream parses toc.dat, builds the new header from its bytes and opens
 * each data file once, so that a missing file is reported before the first byte goes out. Reading
 * then drains a buffer that a small state machine refills with block heads, object ids and
 * length-prefixed chunks, in the order of the table of contents. Files are opened relative to one
 * folder descriptor and decompressed on the way. The same parser and file reader serve the check
 * for truncated table data.
 */
#include "core/backup/directory_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/cli/child_process.hpp"
#include "core/url/percent.hpp"

namespace cv::backup {
namespace {

// Packs a version into one number with the revision in the low byte, left zero here, so that a >=
// test covers each revision of a minor version: 1.14 gives (256 + 14) * 256 = 69120.
constexpr unsigned archive_version(unsigned major, unsigned minor) {
  return (major * 256 + minor) * 256;
}
// The first version of the directory format, and those that added fields
// read below.
constexpr unsigned kDirectoryFormat = archive_version(1, 12);
constexpr unsigned kTableAm = archive_version(1, 14);
constexpr unsigned kCompressionByte = archive_version(1, 15);
constexpr unsigned kRelkind = archive_version(1, 16);
constexpr char kArchCustom = 1;
constexpr char kArchDirectory = 3;
// The custom format's block kinds and data offset flags.
constexpr char kBlockData = 1;
constexpr char kBlockLargeObjects = 3;
constexpr char kOffsetNotSet = 1;
constexpr char kOffsetNoData = 3;
// Far past the table of contents or large-object list of any real schema.
constexpr std::uint64_t kLongestList = std::uint64_t{1} << 30;
// Serves both as the size of one read of compressed input and as the largest data chunk written to
// the archive.
constexpr std::size_t kChunk = 64 * 1024;
// How much of the end of COPY data is kept to find its closing line.
constexpr std::size_t kCopyEndKept = 4096;

// Expands to several statements and returns from the enclosing function on failure, so it must
// stand in a braced block, and a name can be used once per scope.
#define CV_ASSIGN_OR_RETURN(name, expr)                                        \
  auto name##_result_ = (expr);                                                \
  if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)

std::string shown(const std::filesystem::path& path) {
  return url::utf8_with_replacement(path.string());
}

AppError refused(std::string message) { return AppError::invalid_input(std::move(message)); }

// The error number comes in as an argument, so it is taken before the formatting here can change
// errno.
AppError cannot_read(const std::filesystem::path& path, int code) {
  return AppError::storage(fmt::format("Cannot read {}: {}", shown(path), std::strerror(code)));
}

// Without a slash and other than "..", a name given to openat cannot lead out of the folder. A
// zero byte is refused because c_str() would end the name there and another file would be opened.
bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != "." && name != "..";
}

// pg_dump's integers: a sign byte, then `size` bytes, low first.
void put_int(std::string& out, std::int64_t value, unsigned size) {
  out += value < 0 ? '\1' : '\0';
  // The sign stands apart and the bytes hold the magnitude, not two's complement: -2 in size 4
  // becomes the bytes 1, 2, 0, 0, 0.
  std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
  for (unsigned i = 0; i < size; ++i) {
    out += static_cast<char>(magnitude & 0xff);
    magnitude >>= 8;
  }
}

// A regular file of the folder by its plain name, never through a link.
struct Opened {
  cli::Fd fd;
  // The size on disk, which for a gzip file is the compressed size.
  std::uint64_t size = 0;
};

// A file that does not exist is an empty optional and not an error, which lets the caller try
// another name; other failures are errors.
Result<std::optional<Opened>> open_member(int folder_fd, const std::filesystem::path& folder,
                                          const std::string& name) {
  const std::filesystem::path path = folder / name;
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open of a named pipe from
  // waiting for a writer until the check below can refuse it.
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Opened>();
    if (errno == ELOOP) {
      return std::unexpected(refused(fmt::format(
          "{} is a link; a directory backup is restored only from files of its own folder.",
          shown(path))));
    }
    return std::unexpected(cannot_read(path, errno));
  }
  Opened opened{cli::Fd(fd), 0};
  struct stat info {};
  // Asks the open descriptor and not the path, so the answer is about the very file that will be
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return std::unexpected(cannot_read(path, errno));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(refused(fmt::format("{} is not a regular file.", shown(path))));
  }
  opened.size = static_cast<std::uint64_t>(info.st_size);
  return std::optional<Opened>(std::move(opened));
}

// A data file as pg_dump leaves it: under its name, or gzip-compressed
// under the name and ".gz". Its bytes come out decompressed.
class MemberReader {
 public:
  static Result<MemberReader> open(int folder_fd, const std::filesystem::path& folder,
                                   const std::string& name) {
    // The name comes from toc.dat or from a large-object list, so it is checked before it takes
    // part in a path.
    if (!plain_name(name)) {
      return std::unexpected(refused(fmt::format(
          "This directory backup names the file {}, which is not in its folder {}.",
          url::utf8_with_replacement(name), shown(folder))));
    }
    // The bare name is tried first and wins if both files exist.
    for (const bool gzip : {false, true}) {
      const std::string file = gzip ? name + ".gz" : name;
      auto opened = open_member(folder_fd, folder, file);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (*opened) return MemberReader(folder / file, std::move(**opened), gzip);
    }
    // Reached when neither name exists. These suffixes are looked for just to give a more helpful
    // message than that the file is missing.
    for (const char* suffix : {".lz4", ".zst"}) {
      struct stat info {};
      if (::fstatat(folder_fd, (name + suffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return std::unexpected(refused(fmt::format(
            "{}{} is compressed in a way this program does not read. Restore a custom-format "
            "backup (pg_dump -Fc) of the database instead.",
            shown(folder / name), suffix)));
      }
    }
    return std::unexpected(refused(fmt::format(
        "{} is missing: the directory backup names it but does not hold it.", shown(folder / name))));
  }

  // Takes inflating_ away from the source so that a single one of the two calls inflateEnd.
  // Readers are moved here before their first read, while no zlib state exists yet; that state
  // refers back to its z_stream, so keep it that way.
  MemberReader(MemberReader&& other) noexcept
      : path_(std::move(other.path_)), file_(std::move(other.file_)), gzip_(other.gzip_),
        stream_(other.stream_), inflating_(std::exchange(other.inflating_, false)),
        input_(std::move(other.input_)), ended_(other.ended_), in_member_(other.in_member_),
        started_(other.started_), consumed_(other.consumed_) {}
  MemberReader& operator=(MemberReader&&) = delete;
  ~MemberReader() {
    if (inflating_) inflateEnd(&stream_);
  }

  std::uint64_t size() const { return file_.size; }
  const std::filesystem::path& path() const { return path_; }
  // Gives the file bytes read since the last call and starts again at zero, so the caller can add
  // the result to a running sum without counting twice.
  std::uint64_t take_consumed() { return std::exchange(consumed_, 0); }

  // Up to `size` bytes of the content; 0 at its end.
  Result<std::size_t> read(char* out, std::size_t size) {
    if (!gzip_) return raw(out, size);
    if (!inflating_) {
      // Adding 16 makes zlib expect a gzip header and trailer. This waits for the first read, so a
      // reader opened just to see that its file exists sets up no decompressor.
      if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected(AppError::internal("Cannot start decompressing."));
      }
      inflating_ = true;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    // Goes on until at least one byte comes out, because a result of 0 means the end, while a gzip
    // header or an empty member uses up input without output. The size must therefore be above
    // zero.
    while (stream_.avail_out == size) {
      // New input is read once the old is used up, since next_in points into input_ and refilling
      // overwrites it.
      if (stream_.avail_in == 0 && !ended_) {
        input_.resize(kChunk);
        CV_ASSIGN_OR_RETURN(got, raw(input_.data(), input_.size()));
        if (got == 0) ended_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(got);
      }
      if (stream_.avail_in == 0 && ended_) {
        // pg_dump's gzip files hold a stream even for no data.
        if (in_member_ || !started_) return std::unexpected(corrupt());
        return std::size_t{0};
      }
      in_member_ = true;
      started_ = true;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        // gzip allows members one after another.
        in_member_ = false;
        // Keeps the unread input and the output position, so the next member follows on directly.
        // Trailing bytes that are no gzip header then fail in the next inflate call.
        inflateReset(&stream_);
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        // Z_BUF_ERROR passes the test above because it says that no progress was possible for now,
        // not that the data are damaged.
        return std::unexpected(corrupt());
      }
    }
    return size - stream_.avail_out;
  }

 private:
  MemberReader(std::filesystem::path path, Opened file, bool gzip)
      : path_(std::move(path)), file_(std::move(file)), gzip_(gzip) {}

  // Has the kind invalid_input, by which check_table_data tells damaged data from a failed disk
  // read.
  AppError corrupt() const {
    return refused(fmt::format("{} is not a complete gzip file.", shown(path_)));
  }
  // May return fewer bytes than asked for; 0 means the end of the file. Counts what was read from
  // disk, before decompression.
  Result<std::size_t> raw(char* out, std::size_t size) {
    while (true) {
      const ssize_t n = ::read(file_.fd.get(), out, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(cannot_read(path_, errno));
      consumed_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

  std::filesystem::path path_;
  Opened file_;
  bool gzip_ = false;
  // Zeroed, which makes zlib use its own default allocation functions.
  z_stream stream_{};
  bool inflating_ = false;
  std::string input_;
  // The file has been read to its end, though input_ may still hold bytes to inflate.
  bool ended_ = false;
  // True from the first inflate call of a gzip member until its Z_STREAM_END.
  bool in_member_ = false;
  bool started_ = false;
  std::uint64_t consumed_ = 0;
};

Result<std::string> read_whole(MemberReader& reader, const std::filesystem::path& path) {
  std::string text;
  char buffer[kChunk];
  while (true) {
    CV_ASSIGN_OR_RETURN(got, reader.read(buffer, sizeof buffer));
    if (got == 0) return text;
    text.append(buffer, got);
    // Measures the decompressed text, so a small gzip file that expands enormously is stopped too.
    if (text.size() > kLongestList) {
      return std::unexpected(refused(fmt::format("{} is too large to check.", shown(path))));
    }
  }
}

// pg_dump's integers and strings (a length, negative for none, then the
// bytes), read from toc.dat.
class TocReader {
 public:
  explicit TocReader(std::string_view data) : data_(data) {}
  // Once set, it stays set. Reads past the end return zeros, so a caller can read a run of fields
  // and ask once afterwards, before using any of them.
  bool failed() const { return failed_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t pos() const { return pos_; }
  void set_int_size(unsigned size) { int_size_ = size; }

  unsigned byte() {
    if (pos_ >= data_.size()) {
      failed_ = true;
      return 0;
    }
    return static_cast<unsigned char>(data_[pos_++]);
  }
  std::int64_t integer() {
    const bool negative = byte() != 0;
    std::uint64_t value = 0;
    // At most 8 bytes, or the shift would exceed 64 bits; parse_toc enforces this before setting
    // the size.
    for (unsigned i = 0; i < int_size_; ++i) value |= std::uint64_t{byte()} << (8 * i);
    // With values held to 31 bits, the casts and the negation below cannot overflow.
    if (value > 0x7fffffff) failed_ = true;
    return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  }
  // Returns nothing for a missing string or a failure and an empty view for length 0. The view
  // points into the data, which must outlive it.
  std::optional<std::string_view> text() {
    const std::int64_t length = integer();
    if (failed_ || length < 0) return std::nullopt;
    // Compares with what is left instead of adding to pos_, so a huge length cannot wrap around.
    if (static_cast<std::uint64_t>(length) > data_.size() - pos_) {
      failed_ = true;
      return std::nullopt;
    }
    const std::string_view out = data_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return out;
  }
  void skip_text() { (void)text(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  unsigned int_size_ = 4;
  bool failed_ = false;
};

AppError not_pg_dump(const std::filesystem::path& toc) {
  return refused(fmt::format("{} is not a table of contents as pg_dump writes it.", shown(toc)));
}

// One entry of a table of contents: the bytes up to its file name, which
// go out as they are, and what is read of them.
struct TocEntry {
  // Offsets into toc.dat; end lies just before the file name, which the custom format does not
  // have.
  std::size_t start = 0;
  std::size_t end = 0;
  std::int64_t dump_id = 0;
  std::optional<std::string_view> kind;
  // The table whose COPY data the entry's file holds; empty for other data.
  std::string copy_of;
  std::optional<std::string_view> file;
};

// Holds positions more than values, so that the header can be copied in slices around the two
// fields that change. The entries' views point into the parsed data.
struct Toc {
  unsigned version = 0;
  unsigned int_size = 4;
  unsigned offset_size = 8;
  // Where the format byte stands, where the compression field ends and
  // where the entries begin.
  std::size_t format_at = 0;
  std::size_t compression_end = 0;
  std::size_t entries_at = 0;
  std::vector<TocEntry> entries;
};

// toc.dat as pg_dump writes it for a directory or tar backup, read whole:
// one that does not end where its entries do was read in another layout.
Result<Toc> parse_toc(std::string_view data, const std::filesystem::path& toc, std::string_view backup_kind) {
  Toc out;
  TocReader in(data);
  if (!data.starts_with("PGDMP")) return std::unexpected(not_pg_dump(toc));
  for (int i = 0; i < 5; ++i) in.byte();
  const unsigned major = in.byte();
  const unsigned minor = in.byte();
  // Version 1.0 has no revision byte; later ones do.
  const unsigned rev = major > 1 || (major == 1 && minor > 0) ? in.byte() : 0;
  out.version = (major * 256 + minor) * 256 + rev;
  if (in.failed() || out.version < kDirectoryFormat) return std::unexpected(not_pg_dump(toc));
  if (out.version > kNewestDirectoryArchive) {
    return std::unexpected(refused(fmt::format(
        "This {} is of archive version {}.{}, newer than this program can read. "
        "Restore a custom-format backup (pg_dump -Fc) of the database instead.",
        backup_kind, major, minor)));
  }
  out.int_size = in.byte();
  if (out.int_size == 0 || out.int_size > 8) return std::unexpected(not_pg_dump(toc));
  in.set_int_size(out.int_size);
  out.offset_size = in.byte();
  if (out.offset_size == 0 || out.offset_size > 8) return std::unexpected(not_pg_dump(toc));
  out.format_at = in.pos();
  if (in.byte() != static_cast<unsigned>(kArchDirectory)) return std::unexpected(not_pg_dump(toc));
  // A single byte from 1.15 on, a full integer before. Taking the wrong one would shift each field
  // that follows.
  if (out.version >= kCompressionByte) {
    in.byte();
  } else {
    in.integer();
  }
  out.compression_end = in.pos();
  for (int i = 0; i < 7; ++i) in.integer();  // the time of the dump
  for (int i = 0; i < 3; ++i) in.skip_text();  // database, server and pg_dump versions
  const std::int64_t entries = in.integer();
  if (in.failed() || entries < 0) return std::unexpected(not_pg_dump(toc));
  out.entries_at = in.pos();

  // The count is a claim of the file, so nothing is reserved for it and the loop ends at the first
  // failed read.
  for (std::int64_t index = 0; index < entries && !in.failed(); ++index) {
    TocEntry entry;
    entry.start = in.pos();
    entry.dump_id = in.integer();
    in.integer();    // whether it has data
    in.skip_text();  // table oid
    in.skip_text();  // oid
    const std::optional<std::string_view> tag = in.text();
    entry.kind = in.text();
    in.integer();    // section
    in.skip_text();  // definition
    in.skip_text();  // drop
    const std::optional<std::string_view> copy = in.text();
    const std::optional<std::string_view> schema = in.text();
    in.skip_text();  // tablespace
    // An archive of 1.14 or 1.15 has this string but not the integer of the next line; from 1.16
    // on it has both.
    if (out.version >= kTableAm) in.skip_text();
    if (out.version >= kRelkind) in.integer();
    in.skip_text();  // owner
    in.skip_text();  // "with oids"
    // Dependencies, up to a missing string.
    while (in.text() && !in.failed()) {
    }
    entry.end = in.pos();
    entry.file = in.text();
    if (in.failed()) break;
    // A COPY statement marks table data. The name is for messages: schema "public" and tag
    // "orders" give "public.orders", and without a schema the tag stands alone.
    if (copy && !copy->empty()) {
      entry.copy_of = url::utf8_with_replacement(
          schema && !schema->empty() ? fmt::format("{}.{}", *schema, tag.value_or("")) : std::string(tag.value_or("")));
    }
    out.entries.push_back(entry);
  }
  if (in.failed() || !in.at_end()) return std::unexpected(not_pg_dump(toc));
  return out;
}

struct LargeObject {
  std::uint32_t oid = 0;
  std::string name;
};

// A large-object list as pg_dump writes it: "oid name" lines, each ending
// in a line break, the name a plain one without blanks.
Result<std::vector<LargeObject>> parse_object_list(std::string_view text,
                                                   const std::filesystem::path& path) {
  std::vector<LargeObject> out;
  std::uint64_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    auto bad = [&] {
      return std::unexpected(refused(fmt::format(
          "Line {} of {} is not a large-object entry as pg_dump writes it.", line_number,
          shown(path))));
    };
    // The last line has no line break, which is how a list cut short would look.
    if (end == std::string_view::npos) return bad();
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    // The largest oid, 4294967295, has ten digits, so the sum below cannot overflow 64 bits.
    if (space == 0 || space == std::string_view::npos || space > 10) return bad();
    std::uint64_t oid = 0;
    for (const char c : line.substr(0, space)) {
      if (c < '0' || c > '9') return bad();
      oid = oid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::string_view name = line.substr(space + 1);
    // Zero must be refused because a zero oid closes the block in the archive. An empty name
    // passes here and is refused when MemberReader opens it.
    if (oid == 0 || oid > 0xffffffffu || line[0] == '0' ||
        name.find_first_of(" \t\r\v\f") != std::string_view::npos) {
      return bad();
    }
    out.push_back(LargeObject{static_cast<std::uint32_t>(oid), std::string(name)});
  }
  return out;
}

struct Member {
  std::int64_t dump_id = 0;
  std::string name;
  // When set, name is the file of the list, and the contents are in the files named by objects.
  bool large_objects = false;
  // The table whose COPY data the file holds; empty for other data.
  std::string copy_of;
  std::vector<LargeObject> objects;
  // The bytes of the list, read at the check.
  std::uint64_t list_bytes = 0;
};

}  // namespace

// The position is held by in_block and reader together: outside a block, between two large objects
// (in a block without a reader), or copying a file (with a reader).
struct DirectoryArchiveStream::State {
  std::filesystem::path folder;
  cli::Fd folder_fd;
  unsigned int_size = 4;
  std::vector<Member> members;
  // Bytes on disk of toc.dat, the data files, the lists and the large objects, so that consumed
  // can be measured against it.
  std::uint64_t total = 0;
  std::uint64_t consumed = 0;

  // What is ready to hand out, from `ready_at` on.
  std::string ready;
  std::size_t ready_at = 0;
  std::size_t member = 0;
  std::size_t object = 0;
  bool in_block = false;
  std::optional<MemberReader> reader;

  // Uses the integer size of the original header, since the copied header still announces that
  // size.
  void put(std::int64_t value) { put_int(ready, value, int_size); }

  // Makes the next part of the archive ready; false at its end.
  Result<bool> advance() {
    if (member == members.size()) return false;
    const Member& m = members[member];
    if (!in_block) {
      ready += m.large_objects ? kBlockLargeObjects : kBlockData;
      put(m.dump_id);
      in_block = true;
      object = 0;
      // The list was read in open and is not read again, so its bytes are counted here; for table
      // data this adds 0.
      consumed += m.list_bytes;
      if (!m.large_objects) {
        CV_ASSIGN_OR_RETURN(opened, MemberReader::open(folder_fd.get(), folder, m.name));
        reader.emplace(std::move(opened));
      }
      return true;
    }
    if (!reader) {
      if (object == m.objects.size()) {
        // An oid of zero tells the reader of the archive that no more large objects follow in this
        // block.
        put(0);
        in_block = false;
        ++member;
        return true;
      }
      const LargeObject& lo = m.objects[object];
      // pg_dump writes the oid as a signed integer.
      put(static_cast<std::int32_t>(lo.oid));
      CV_ASSIGN_OR_RETURN(opened, MemberReader::open(folder_fd.get(), folder, lo.name));
      reader.emplace(std::move(opened));
      return true;
    }
    // A chunk: its length, then the bytes, read in place.
    const std::size_t start = ready.size();
    const std::size_t head = 1 + int_size;
    // Room for the largest chunk is made first and the bytes are read behind the gap for the
    // length, which is filled in once known. With 4-byte integers the gap is 5 bytes.
    ready.resize(start + head + kChunk);
    auto got = reader->read(ready.data() + start + head, kChunk);
    consumed += reader->take_consumed();
    if (!got) return std::unexpected(std::move(got.error()));
    std::string length;
    put_int(length, static_cast<std::int64_t>(*got), int_size);
    ready.replace(start, head, length);
    ready.resize(start + head + *got);
    // An empty read has just written a chunk of length 0, which is the end mark of the data, so it
    // must stay in the output.
    if (*got > 0) return true;
    reader.reset();
    // A large object leaves the block open for the next oid; table data end their block with the
    // empty chunk.
    if (m.large_objects) {
      ++object;
    } else {
      in_block = false;
      ++member;
    }
    return true;
  }
};

DirectoryArchiveStream::DirectoryArchiveStream(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
DirectoryArchiveStream::DirectoryArchiveStream(DirectoryArchiveStream&&) noexcept = default;
DirectoryArchiveStream& DirectoryArchiveStream::operator=(DirectoryArchiveStream&&) noexcept = default;
DirectoryArchiveStream::~DirectoryArchiveStream() = default;

Result<DirectoryArchiveStream> DirectoryArchiveStream::open(const std::filesystem::path& folder) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.folder = folder;
  // The folder itself may be reached through a link; its members may not.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR) {
      return std::unexpected(refused(fmt::format(
          "{} is not a folder; a directory backup is the folder pg_dump wrote.", shown(folder))));
    }
    return std::unexpected(cannot_read(folder, errno));
  }
  s.folder_fd = cli::Fd(fd);
  const std::filesystem::path toc = folder / "toc.dat";
  CV_ASSIGN_OR_RETURN(toc_file, open_member(fd, folder, "toc.dat"));
  if (!toc_file) {
    return std::unexpected(
        refused("This folder is not a pg_dump directory backup (it has no toc.dat)."));
  }
  if (toc_file->size > kLongestList) {
    return std::unexpected(refused(fmt::format("{} is too large to check.", shown(toc))));
  }
  std::string data;
  {
    data.resize(static_cast<std::size_t>(toc_file->size));
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(toc_file->fd.get(), data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(cannot_read(toc, errno));
      // The file became shorter after its size was taken. What was read is kept, and the parser
      // refuses it if it is incomplete.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
  }
  s.total = data.size();
  // toc.dat is already read, so progress starts from its size and not from zero.
  s.consumed = data.size();
  CV_ASSIGN_OR_RETURN(parsed, parse_toc(data, toc, "directory backup"));
  s.int_size = parsed.int_size;

  // The same header, of the custom format and without compression, since
  // the data go out as they are read here.
  std::string& out = s.ready;
  out.assign(data, 0, parsed.format_at);
  out += kArchCustom;
  if (parsed.version >= kCompressionByte) {
    out += '\0';
  } else {
    put_int(out, 0, parsed.int_size);
  }
  // Copies the dump time, the version strings and the entry count. As the count is unchanged, each
  // entry must be written below, even one without data.
  out.append(data, parsed.compression_end, parsed.entries_at - parsed.compression_end);

  for (const TocEntry& entry : parsed.entries) {
    out.append(data, entry.start, entry.end - entry.start);
    const bool has_data = entry.file && !entry.file->empty();
    // Stands where the file name was: a flag and an offset left at zero. Positions are not known
    // while streaming, so entries with data are marked as having no offset set.
    out += has_data ? kOffsetNotSet : kOffsetNoData;
    out.append(parsed.offset_size, '\0');
    if (!has_data) continue;
    Member member;
    member.dump_id = entry.dump_id;
    member.name = std::string(*entry.file);
    member.large_objects = entry.kind == "BLOBS";
    member.copy_of = entry.copy_of;
    // Opened to find a missing or unreadable file now and to learn its size; advance opens it
    // again when its turn comes.
    CV_ASSIGN_OR_RETURN(reader, MemberReader::open(fd, folder, member.name));
    s.total += reader.size();
    if (member.large_objects) {
      CV_ASSIGN_OR_RETURN(list, read_whole(reader, folder / member.name));
      CV_ASSIGN_OR_RETURN(objects, parse_object_list(list, folder / member.name));
      for (const LargeObject& lo : objects) {
        CV_ASSIGN_OR_RETURN(object, MemberReader::open(fd, folder, lo.name));
        s.total += object.size();
      }
      member.objects = std::move(objects);
      // The size on disk, not the length of the decompressed list, to match what was added to
      // total.
      member.list_bytes = reader.size();
    }
    s.members.push_back(std::move(member));
  }
  return DirectoryArchiveStream(std::move(state));
}

Result<void> DirectoryArchiveStream::check_table_data() const {
  const State& s = *state_;
  for (const Member& member : s.members) {
    // Large objects and data without a COPY statement have no closing line to look for.
    if (member.large_objects || member.copy_of.empty()) continue;
    CV_ASSIGN_OR_RETURN(reader, MemberReader::open(s.folder_fd.get(), s.folder, member.name));
    const auto cut = [&](std::string_view why) {
      return std::unexpected(
          refused(fmt::format("{} is cut short or damaged: {}, so nothing was restored.", shown(reader.path()), why))
              .with_action("Restore a complete copy of the backup."));
    };
    // Only the end is kept: the closing line is all that is looked for.
    std::string end;
    char buffer[kChunk];
    while (true) {
      auto got = reader.read(buffer, sizeof buffer);
      // Damage to the gzip stream is reported as a damaged backup, while other errors, such as a
      // failed read, are passed on as they are.
      if (!got && got.error().kind == ErrorKind::invalid_input) return cut("it does not decompress whole");
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      end.append(buffer, *got);
      // What remains is the whole data so far or at least its last kCopyEndKept bytes, so memory
      // stays bounded however large the table is.
      if (end.size() > 2 * kCopyEndKept) end.erase(0, end.size() - kCopyEndKept);
    }
    if (!copy_data_closed(end)) {
      return cut(fmt::format("the data of the table {} end without the line \\. that closes them", member.copy_of));
    }
  }
  return {};
}

Result<std::size_t> DirectoryArchiveStream::read(char* out, std::size_t size) {
  State& s = *state_;
  // The header built by open is in the buffer first; advance is called only once the buffer is
  // drained. May give fewer bytes than asked for.
  while (s.ready_at == s.ready.size()) {
    s.ready.clear();
    s.ready_at = 0;
    CV_ASSIGN_OR_RETURN(more, s.advance());
    if (!more) return std::size_t{0};
  }
  const std::size_t n = std::min(size, s.ready.size() - s.ready_at);
  std::memcpy(out, s.ready.data() + s.ready_at, n);
  s.ready_at += n;
  return n;
}

std::uint64_t DirectoryArchiveStream::consumed() const { return state_->consumed; }
std::uint64_t DirectoryArchiveStream::total() const { return state_->total; }

// Runs the same opening as a restore, then reads the table data through to the end. Large objects
// are opened but their contents are not decompressed.
Result<void> check_directory_backup(const std::filesystem::path& folder) {
  auto stream = DirectoryArchiveStream::open(folder);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return stream->check_table_data();
}

// Accepts the mark only on a line of its own, with any number of line breaks after it. Data
// consisting of just the mark, as for an empty table, pass; a last line "abc\." does not, because
// the mark follows other text.
bool copy_data_closed(std::string_view end) {
  while (end.ends_with('\n')) end.remove_suffix(1);
  if (!end.ends_with("\\.")) return false;
  end.remove_suffix(2);
  return end.empty() || end.ends_with('\n');
}

// Works from the bytes of a table of contents already in memory and opens no file; shown_as serves
// error messages only. The results are copies, so they may outlive toc.
Result<std::vector<CopyDataFile>> copy_data_files(std::string_view toc, const std::filesystem::path& shown_as,
                                                  std::string_view backup_kind) {
  CV_ASSIGN_OR_RETURN(parsed, parse_toc(toc, shown_as, backup_kind));
  std::vector<CopyDataFile> out;
  for (const TocEntry& entry : parsed.entries) {
    if (entry.copy_of.empty() || !entry.file || entry.file->empty()) continue;
    out.push_back(CopyDataFile{std::string(*entry.file), entry.copy_of});
  }
  return out;
}

}  // namespace cv::backup

#undef CV_ASSIGN_OR_RETURN
