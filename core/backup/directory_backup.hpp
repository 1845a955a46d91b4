// A pg_dump directory backup handed to pg_restore without letting it open
// a file. pg_restore reads a directory backup by joining the names in
// toc.dat and its large-object lists to the folder, and reads them its own
// way: a name holding a slash, a link, a compressed copy beside a name, or
// a line its list reader takes apart differently reaches any file of this
// computer, whose content then lands in the database. So pg_restore never
// sees the folder: the backup is read here, strictly (plain names of files
// of the folder itself, opened without following links), and piped to it
// as a custom-format archive, whose data travel inside the stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv::backup {

// The newest archive version whose table of contents is read here (that
// of pg_dump 17), as pg_dump numbers it: (major * 256 + minor) * 256 + rev.
inline constexpr unsigned kNewestDirectoryArchive = (1u * 256 + 16) * 256;

class DirectoryArchiveStream {
 public:
  // Reads toc.dat and every large-object list of the backup at `folder` and
  // finds each file they name. Refuses (invalid_input) a folder without a
  // regular toc.dat, a table of contents that is not what pg_dump writes or
  // of a newer archive version, a name that is not a plain name of the
  // folder, a named file that is a link, missing or no regular file, a list
  // line that is not "oid name", and data compressed in a way not read here.
  static Result<DirectoryArchiveStream> open(const std::filesystem::path& folder);

  DirectoryArchiveStream(DirectoryArchiveStream&&) noexcept;
  DirectoryArchiveStream& operator=(DirectoryArchiveStream&&) noexcept;
  ~DirectoryArchiveStream();

  // Fills up to `size` bytes of the archive; 0 at its end. Errors: a file
  // that changed since open() into one refused there, or a read failure.
  Result<std::size_t> read(char* out, std::size_t size);
  // Bytes of the backup's files read so far, and their sizes in all.
  std::uint64_t consumed() const;
  std::uint64_t total() const;

  // Reads each table's COPY data whole: pg_restore would load a file cut
  // short (0 bytes, an empty or broken gzip stream, rows without the line
  // "\." that pg_dump writes last) as the whole table. Errors:
  // invalid_input "{file} is cut short or damaged: {why}, so nothing was
  // restored."; storage on a read failure.
  Result<void> check_table_data() const;

  struct State;

 private:
  explicit DirectoryArchiveStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The checks of DirectoryArchiveStream::open and check_table_data, for a
// refusal before anything is run.
Result<void> check_directory_backup(const std::filesystem::path& folder);

// Whether `end`, the last bytes of a table's COPY data, closes them with
// the line "\." (blank lines may follow) as pg_dump does.
bool copy_data_closed(std::string_view end);

// A file of a backup that holds a table's COPY data.
struct CopyDataFile {
  std::string file;
  std::string table;
};

// The COPY data files the table of contents `toc` (toc.dat of a directory
// or tar backup) names, in its order. Refuses it as open() does, the
// backup called a `backup_kind` ("tar backup") in the words.
Result<std::vector<CopyDataFile>> copy_data_files(std::string_view toc, const std::filesystem::path& shown_as,
                                                  std::string_view backup_kind);

}  // namespace cv::backup
