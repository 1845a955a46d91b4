// Ordered documents.
#include "engines/mongodb/value.hpp"

#include <algorithm>

namespace cv::mongodb {

void Document::set(std::string_view name, Value value) {
  if (Value* existing = find(name)) {
    *existing = std::move(value);
    return;
  }
  fields_.push_back(Field{std::string(name), std::move(value)});
}

// A repeated name would be stored twice here, and find would then return only the first.
void Document::append(std::string name, Value value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

const Value* Document::find(std::string_view name) const {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return f.name == name; });
  return it == fields_.end() ? nullptr : &it->value;
}

Value* Document::find(std::string_view name) {
  // The cast removes only the const that as_const added, since this overload runs on a non-const
  // document.
  return const_cast<Value*>(std::as_const(*this).find(name));
}

bool Document::erase(std::string_view name) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return f.name == name; });
  if (it == fields_.end()) return false;
  // Later fields move down one place, so the order stays, but pointers that find returned earlier
  // must not be used afterwards.
  fields_.erase(it);
  return true;
}

bool Document::operator==(const Document& other) const { return fields_ == other.fields_; }

}  // namespace cv::mongodb
