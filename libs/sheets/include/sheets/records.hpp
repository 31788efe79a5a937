#pragma once

// The records of a sheet: metadata, rows, cells, formats and cell values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::sheets {

enum class CellValueKind : std::uint8_t { String, Number, Boolean, Date, Error, Empty };

// A tagged value. `text` carries the payload of String, Date and Error, `number` that of Number,
// `boolean` that of Boolean; Empty has none.
struct CellValue {
  CellValueKind kind = CellValueKind::String;
  bool boolean = false;
  double number = 0;
  std::string text;

  static CellValue string(std::string s) { return {CellValueKind::String, false, 0, std::move(s)}; }
  static CellValue num(double v) { return {CellValueKind::Number, false, v, {}}; }
  static CellValue boolean_value(bool b) { return {CellValueKind::Boolean, b, 0, {}}; }
  static CellValue date(std::string s) { return {CellValueKind::Date, false, 0, std::move(s)}; }
  static CellValue error(std::string s) { return {CellValueKind::Error, false, 0, std::move(s)}; }
  static CellValue empty() { return {CellValueKind::Empty, false, 0, {}}; }

  bool is_number() const { return kind == CellValueKind::Number; }
  // Equal kinds and payloads; numbers compare by bit pattern, so NaN equals NaN and 0 differs from -0.
  bool operator==(const CellValue& o) const;
};

// The tag text of a kind: "String", "Number", ...
const char* cell_value_tag(CellValueKind kind);

struct CellFormat {
  std::optional<std::string> display_format;
  std::optional<std::string> text_align;
  bool operator==(const CellFormat&) const = default;
};

// An optional value kept on the heap: a cell without a format (nearly every cell) costs one
// pointer instead of the format's full size.
template <typename T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(T value) : p_(std::make_unique<T>(std::move(value))) {}
  BoxedOptional(const BoxedOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  BoxedOptional& operator=(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  BoxedOptional& operator=(std::optional<T> value) {
    p_ = value ? std::make_unique<T>(std::move(*value)) : nullptr;
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  void reset() { p_.reset(); }

  bool operator==(const BoxedOptional& o) const {
    if (!p_ || !o.p_) return !p_ && !o.p_;
    return *p_ == *o.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct VnssCell {
  CellValue value;
  BoxedOptional<CellFormat> format;
  std::string raw_input;
  bool operator==(const VnssCell&) const = default;

  // The blank cell: an empty String, no format, empty raw input.
  static VnssCell blank() { return {}; }
};

struct VnssRow {
  std::string id;
  std::vector<VnssCell> cells;
  bool operator==(const VnssRow&) const = default;
};

struct VnssMetadata {
  std::string type;
  std::uint32_t version = 0;
  std::vector<std::string> columns;
  bool operator==(const VnssMetadata&) const = default;
};

struct VnssSheet {
  VnssMetadata metadata;
  std::vector<VnssRow> rows;
};

}  // namespace vorn::sheets
