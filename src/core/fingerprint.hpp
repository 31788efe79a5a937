#pragma once

// The doctor: a plain-text fingerprint of a space (per file its size, a short content hash and
// what the manifest and CRDT state say about its history), and the grading of two devices'
// fingerprints against each other. The report is parsed back on the other device, so its layout
// is fixed; every column is one token (spaces in markers become '_').

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core {

struct FileFingerprint {
  std::string path;
  std::uint64_t bytes = 0;
  std::string content_hash;
  std::string history;
};

struct SpaceFingerprint {
  std::vector<FileFingerprint> files;
  std::uint64_t sidecar_count = 0;
};

struct FingerprintRecord {
  std::string path;
  std::string bytes;
  std::string content_hash;
  std::string history;
};

// Never fails: whatever cannot be read becomes a marker in its column.
SpaceFingerprint space_fingerprint(const std::filesystem::path& space);
// Appends every non-folder entry below `folder` (".vorn" skipped at every depth), then sorts the
// list component by component.
void walk_space_for_doctor(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);
std::string fingerprint_report(const SpaceFingerprint& fingerprint);
std::vector<FingerprintRecord> parse_fingerprint_report(std::string_view text);
// The same report as a Markdown document: the header as a heading and a paragraph, one table row
// per file (the text columns as code spans) and the footer as paragraphs.
std::string fingerprint_report_markdown(std::string_view report);
// The records of a report in either form: the Markdown table when the text holds one, else the
// plain report's lines.
std::vector<FingerprintRecord> parse_any_fingerprint_report(std::string_view text);
// The graded comparison of this device's report with another's (either form); `label` names the
// other.
std::string compare_fingerprints(std::string_view here, std::string_view there, std::string_view label);

}  // namespace vorn::core
