#include "engines/sqlite_http/transport.hpp"

namespace cv::sqlite_http {

sqlite::SqliteValueView value_view(const SqliteValue& value) {
  using sqlite::SqliteValueView;
  switch (value.index()) {
    case 1: return SqliteValueView::of_integer(std::get<std::int64_t>(value));
    case 2: return SqliteValueView::of_real(std::get<double>(value));
    case 3: return SqliteValueView::of_text(std::get<std::string>(value));
    case 4: return SqliteValueView::of_blob(std::get<Blob>(value).bytes);
    default: return SqliteValueView::null();
  }
}

}  // namespace cv::sqlite_http
